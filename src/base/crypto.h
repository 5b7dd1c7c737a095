#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string to_hex(std::string_view bytes);
std::optional<std::string> from_hex(std::string_view hex);
std::string to_base64(std::string_view bytes);

// Both give raw bytes.
std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view message);
bool equal_in_constant_time(std::string_view left, std::string_view right);

// SHA-256 over bytes that come piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Raw bytes, of everything given so far; the object is spent.
  std::string digest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// A version 4 UUID in lower case.
std::string random_uuid();
bool is_uuid(std::string_view text);

// Authenticated encryption (AES-256-GCM) under a key derived from `secret` and `purpose`, so that
// what was sealed for one purpose does not open for another. Equal plaintexts seal to equal texts,
// which makes a sealed id a stable key.
class Sealer {
 public:
  Sealer(std::string_view secret, std::string_view purpose);

  // Hex digits.
  std::string seal(std::string_view plaintext) const;
  // Empty unless `sealed` came from seal() with the same secret and purpose.
  std::optional<std::string> open(std::string_view sealed) const;

 private:
  std::string cipher_key_;
  std::string nonce_key_;
};

}  // namespace base
