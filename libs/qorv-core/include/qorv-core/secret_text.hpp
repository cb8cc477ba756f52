// Text that holds keys (an engine configuration with private_key=, a
// status with preshared_key=): wiped when dropped, never copied, never
// logged. Growing it moves the text into a larger buffer and wipes the old
// one, so no copy of a key stays behind in freed memory.
#pragma once

#include <string>
#include <string_view>

namespace qorv::core {

class SecretText {
 public:
  SecretText() = default;
  // Takes the text over.
  explicit SecretText(std::string text);
  SecretText(SecretText&& o) noexcept;
  SecretText& operator=(SecretText&& o) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  void append(std::string_view more);
  void push_back(char c) { append(std::string_view(&c, 1)); }

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace qorv::core
