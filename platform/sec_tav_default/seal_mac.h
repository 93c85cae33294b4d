// HMAC-SHA256 under one key for many short messages: the key's two padded
// blocks are hashed once, and each message starts from copies of the two
// digest states. The states are plain structures, so a copy is a few stores;
// the EVP digest contexts would allocate and free at every copy, which cost
// more than hashing a small message. The result is HMAC-SHA256 byte for byte.
#pragma once

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>
#include <initializer_list>
#include <string_view>

// The digest's block-level interface is only in the deprecated part of
// libcrypto; the EVP forms have no allocation-free copy of a state.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

class SealMac {
  public:
    static constexpr size_t kBytes = SHA256_DIGEST_LENGTH;

    SealMac() = default;
    SealMac(const SealMac &) = delete;
    SealMac &operator=(const SealMac &) = delete;
    ~SealMac() { clear(); }

    bool ready() const { return ready_; }

    // Keys the MAC: true, or false (not ready) when the digest fails.
    bool setKey(std::string_view key) {
        clear();
        constexpr size_t kBlock = SHA256_CBLOCK;
        unsigned char block[kBlock] = {};
        if (key.size() > kBlock) {
            if (!SHA256(reinterpret_cast<const unsigned char *>(key.data()), key.size(), block))
                return false;
        } else if (!key.empty()) {
            memcpy(block, key.data(), key.size());
        }
        unsigned char pad[kBlock];
        for (size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x36;
        bool ok = SHA256_Init(&inner_) && SHA256_Update(&inner_, pad, kBlock);
        for (size_t i = 0; i < kBlock; i++) pad[i] = block[i] ^ 0x5c;
        ok = ok && SHA256_Init(&outer_) && SHA256_Update(&outer_, pad, kBlock);
        OPENSSL_cleanse(block, sizeof block);
        OPENSSL_cleanse(pad, sizeof pad);
        if (!ok) clear();
        ready_ = ok;
        return ok;
    }

    // The MAC of the parts, one after the other, into `out` (kBytes): true,
    // or false when the MAC is not keyed or the digest fails.
    bool sign(std::initializer_list<std::string_view> parts, unsigned char *out) const {
        if (!ready_) return false;
        SHA256_CTX work = inner_;
        unsigned char digest[kBytes];
        bool ok = true;
        for (std::string_view part : parts)
            ok = ok && SHA256_Update(&work, part.data(), part.size());
        ok = ok && SHA256_Final(digest, &work);
        work = outer_;
        ok = ok && SHA256_Update(&work, digest, sizeof digest) && SHA256_Final(out, &work);
        OPENSSL_cleanse(&work, sizeof work);
        OPENSSL_cleanse(digest, sizeof digest);
        return ok;
    }

    void clear() {
        OPENSSL_cleanse(&inner_, sizeof inner_);
        OPENSSL_cleanse(&outer_, sizeof outer_);
        ready_ = false;
    }

  private:
    SHA256_CTX inner_{};
    SHA256_CTX outer_{};
    bool ready_ = false;
};

#pragma GCC diagnostic pop
