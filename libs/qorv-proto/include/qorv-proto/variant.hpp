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

// The same for the large unions (Request, Response, the events, the mesh
// command): copy, move, destruction and comparison are declared here and
// defined once in the library with QORV_PROTO_UNION_MEMBERS, so a file that
// copies or compares one does not instantiate every alternative's members
// again.
#define QORV_PROTO_LARGE_UNION_BODY(Union)                      \
  using variant_type::variant_type;                             \
  Union() = default;                                            \
  Union(const Union&);                                          \
  Union(Union&&) noexcept;                                      \
  Union& operator=(const Union&);                               \
  Union& operator=(Union&&) noexcept;                           \
  ~Union();                                                     \
  const variant_type& as_variant() const { return *this; }      \
  bool operator==(const Union&) const

#define QORV_PROTO_UNION_MEMBERS(Union)                         \
  Union::Union(const Union&) = default;                         \
  Union::Union(Union&&) noexcept = default;                     \
  Union& Union::operator=(const Union&) = default;              \
  Union& Union::operator=(Union&&) noexcept = default;          \
  Union::~Union() = default;                                    \
  bool Union::operator==(const Union&) const = default
