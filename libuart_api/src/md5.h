#pragma once
// MD5 (RFC 1321): the digest that firmware images carry in FwInfo_st. Used for integrity, not
// for security.

#include <cstddef>
#include <cstdint>

class Md5 {
  public:
    Md5();
    void update(const void *data, size_t n);
    // Writes the 16 digest bytes; the object is spent afterwards.
    void final(uint8_t digest[16]);

  private:
    void block(const uint8_t *p);

    uint32_t state_[4];
    uint64_t bytes_ = 0;
    uint8_t buf_[64] = {};
    size_t used_ = 0;
};
