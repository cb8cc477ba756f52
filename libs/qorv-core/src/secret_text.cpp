#include "qorv-core/secret_text.hpp"

#include <algorithm>

#include "qorv-core/encoding.hpp"

namespace qorv::core {

void SecretText::wipe() noexcept {
  // The whole buffer: a shorter text may have overwritten only part of a
  // longer one before it.
  secure_zero(text_.data(), text_.capacity());
  text_.clear();
}

// A short text sits inside the string object itself, and moving it copies
// the bytes: what the source leaves behind is wiped either way.
SecretText::SecretText(std::string text) : text_(std::move(text)) {
  secure_zero(text.data(), text.capacity());
}

SecretText::SecretText(SecretText&& o) noexcept : text_(std::move(o.text_)) { o.wipe(); }

SecretText& SecretText::operator=(SecretText&& o) noexcept {
  if (this != &o) {
    wipe();
    text_ = std::move(o.text_);
    o.wipe();
  }
  return *this;
}

SecretText::~SecretText() { wipe(); }

void SecretText::append(std::string_view more) {
  if (text_.size() + more.size() > text_.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(2 * text_.capacity(), text_.size() + more.size()));
    bigger.assign(text_);
    wipe();
    text_ = std::move(bigger);
  }
  text_.append(more);
}

}  // namespace qorv::core
