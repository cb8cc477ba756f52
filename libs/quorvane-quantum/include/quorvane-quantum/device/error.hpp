// The engine's error enum: what failed in the device, or which value of the
// configuration text does not read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qorv::quantum::device {

enum class DeviceErrorKind : std::uint8_t {
  IoError,
  Socket,
  Bind,
  FCntl,
  EventQueue,
  IOCtl,
  Connect,
  SetSockOpt,
  InvalidTunnelName,
  InvalidTunnelFileDescriptor,
  GetSockName,
  Timer,
  IfaceRead,
  DropPrivileges,
  ApiSocket,
  Crypto,  // the crypto library could not start
  // A value of the configuration text that does not read; value_error_text
  // gives the text its readers have always reported.
  KeyCharacter,    // set-request key: a character outside its alphabet
  KeySize,         // set-request key: neither 64 hex digits nor 43 or 44 of base64
  ReplyKeyHex,     // get-reply key: 64 characters that are not all hex digits
  ReplyKeyBase64,  // get-reply key: not canonical padded base64 of 32 bytes
  ReplyKeyLength,  // get-reply key: a length no key has
  Port,            // a port of a set
  PortRangeStart,
  PortRangeEnd,
  PortSet,  // the set as a whole; `text` says what is wrong with it
  PaddingEmpty,
  PaddingMin,
  PaddingMax,
  PaddingSize,
  PaddingOrder,  // min above max
  DurationEmpty,
  Duration,  // neither a number with a known unit, "off" nor "auto"
  DurationZero,
  DurationTooLarge,
  PqMode,
  ObfuscationMode,
  // A set request the engine's configuration protocol refused; `os_error`
  // holds the errno it answered.
  SetRequest,
  // No device is open to take the request.
  NoDevice,
};

struct DeviceError {
  DeviceErrorKind kind;
  int os_error = 0;  // for the variants carrying an OS error
  std::string text;  // for the variants carrying text

  static DeviceError os(DeviceErrorKind kind, int err) { return {kind, err, {}}; }
  static DeviceError message(DeviceErrorKind kind, std::string text) { return {kind, 0, std::move(text)}; }
  static DeviceError value(DeviceErrorKind kind) { return {kind, 0, {}}; }
  // Variant name, then its payload in parentheses when it has one.
  std::string debug() const;
};

std::string_view device_error_name(DeviceErrorKind kind);

// What a configuration value's error says (the reply parser's messages
// carry it); empty for the kinds that are not a value's.
std::string value_error_text(const DeviceError& error);

}  // namespace qorv::quantum::device
