// Shorthand for the alternatives of the protocol's tagged unions.
#pragma once

#include <string_view>

// An alternative without payload.
#define QORV_PROTO_UNIT_VARIANT(Name, Tag)                      \
  struct Name {                                                 \
    static constexpr std::string_view tag = Tag;                \
    static constexpr std::string_view debug_name = #Name;       \
    bool operator==(const Name&) const = default;               \
  }

// An alternative carrying one value whole.
#define QORV_PROTO_NEWTYPE_VARIANT(Name, Tag, Type)             \
  struct Name {                                                 \
    static constexpr std::string_view tag = Tag;                \
    static constexpr std::string_view debug_name = #Name;       \
    static constexpr bool newtype = true;                       \
    Type value{};                                               \
    bool operator==(const Name&) const = default;               \
  }

// Members common to every union type: the variant base and its name.
#define QORV_PROTO_UNION_BODY(Union)                            \
  using variant_type::variant_type;                             \
  Union() = default;                                            \
  const variant_type& as_variant() const { return *this; }      \
  bool operator==(const Union&) const = default
