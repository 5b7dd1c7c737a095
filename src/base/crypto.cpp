#include "base/crypto.h"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/error.h"

namespace base {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

unsigned char* bytes_of(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_cipher_context() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) throw Error("MemoryError", "no memory for a cipher");
  return context;
}

int int_size(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) throw value_error("text too long to seal");
  return static_cast<int>(text.size());
}

// HKDF-SHA256 (RFC 5869) for one block of output, which is all that a 256-bit key needs.
std::string derive_key(std::string_view secret, std::string_view label, std::string_view purpose) {
  const std::string pseudo_random_key = hmac_sha256("brimor sealer", secret);
  std::string info;
  info.append(label).append(1, '\0').append(purpose).append(1, '\x01');
  return hmac_sha256(pseudo_random_key, info);
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    hex += kHexDigits[value >> 4];
    hex += kHexDigits[value & 0x0f];
  }
  return hex;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string to_base64(std::string_view bytes) {
  std::string encoded(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length; feed it in chunks a multiple of three long.
  constexpr std::size_t kChunk = 3 * (1 << 20);
  std::size_t written = 0;
  for (std::size_t start = 0; start < bytes.size(); start += kChunk) {
    const std::string_view chunk = bytes.substr(start, kChunk);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(bytes_of(encoded) + written, bytes_of(chunk), int_size(chunk)));
  }
  encoded.resize(written);
  return encoded;
}

std::string sha256(std::string_view bytes) {
  std::string digest(32, '\0');
  if (EVP_Digest(bytes.data(), bytes.size(), bytes_of(digest), nullptr, EVP_sha256(), nullptr) !=
      1) {
    throw Error("MemoryError", "SHA-256 failed");
  }
  return digest;
}

struct Sha256::Context {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free};
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->digest || EVP_DigestInit_ex(context_->digest.get(), EVP_sha256(), nullptr) != 1) {
    throw Error("MemoryError", "SHA-256 failed");
  }
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_->digest.get(), bytes.data(), bytes.size()) != 1) {
    throw Error("MemoryError", "SHA-256 failed");
  }
}

std::string Sha256::digest() {
  std::string digest(32, '\0');
  if (EVP_DigestFinal_ex(context_->digest.get(), bytes_of(digest), nullptr) != 1) {
    throw Error("MemoryError", "SHA-256 failed");
  }
  return digest;
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), int_size(key), bytes_of(message), message.size(),
           bytes_of(digest), &length) == nullptr) {
    throw Error("MemoryError", "HMAC-SHA256 failed");
  }
  return digest;
}

bool equal_in_constant_time(std::string_view left, std::string_view right) {
  // Only the lengths may leak, and they are no secret.
  if (left.size() != right.size()) return false;
  return CRYPTO_memcmp(left.data(), right.data(), left.size()) == 0;
}

std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error("OSError", "no random bytes for a UUID");
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex =
      to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : hex_value(text[i]) < 0) return false;
  }
  return true;
}

Sealer::Sealer(std::string_view secret, std::string_view purpose)
    : cipher_key_(derive_key(secret, "cipher", purpose)),
      nonce_key_(derive_key(secret, "nonce", purpose)) {}

std::string Sealer::seal(std::string_view plaintext) const {
  // The nonce follows from the plaintext, so that equal plaintexts seal alike and different ones
  // never share a nonce.
  const std::string nonce = hmac_sha256(nonce_key_, plaintext).substr(0, kNonceSize);
  std::string sealed = nonce;
  sealed.resize(kNonceSize + plaintext.size() + kTagSize);
  unsigned char* out = bytes_of(sealed) + kNonceSize;

  const CipherContext context = new_cipher_context();
  int written = 0;
  int final_written = 0;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(cipher_key_),
                         bytes_of(nonce)) != 1 ||
      EVP_EncryptUpdate(context.get(), out, &written, bytes_of(plaintext), int_size(plaintext)) !=
          1 ||
      EVP_EncryptFinal_ex(context.get(), out + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + plaintext.size()) != 1) {
    throw Error("ValueError", "sealing failed");
  }
  return to_hex(sealed);
}

std::optional<std::string> Sealer::open(std::string_view sealed) const {
  const std::optional<std::string> bytes = from_hex(sealed);
  if (!bytes || bytes->size() < kNonceSize + kTagSize) return std::nullopt;
  const std::string_view all(*bytes);
  const std::string_view nonce = all.substr(0, kNonceSize);
  const std::string_view ciphertext = all.substr(kNonceSize, all.size() - kNonceSize - kTagSize);
  std::string tag(all.substr(all.size() - kTagSize));

  std::string plaintext(ciphertext.size(), '\0');
  const CipherContext context = new_cipher_context();
  int written = 0;
  int final_written = 0;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes_of(cipher_key_),
                         bytes_of(nonce)) != 1 ||
      EVP_DecryptUpdate(context.get(), bytes_of(plaintext), &written, bytes_of(ciphertext),
                        int_size(ciphertext)) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          bytes_of(tag)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes_of(plaintext) + written, &final_written) != 1) {
    return std::nullopt;
  }
  // Only seal() makes texts, and it takes the nonce from the plaintext.
  if (!equal_in_constant_time(nonce, hmac_sha256(nonce_key_, plaintext).substr(0, kNonceSize))) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace base
