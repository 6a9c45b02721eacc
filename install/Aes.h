// AES-128 encryption (FIPS-197) for the client's launch argument. Only the
// encrypting direction exists: the argument is never decrypted here.
#pragma once

#include <string>

class AES {
public:
    // Expands the 16-byte key at pKey (FIPS-197 key expansion).
    explicit AES(const unsigned char* pKey);
    virtual ~AES();
    AES(const AES&) = delete;
    AES& operator=(const AES&) = delete;

    // Encrypts pBuffer in place, block by block with no chaining (ECB), at
    // offsets 0, 16, 32, ... while the offset is below nLength. nLength 0
    // means the text length plus its terminating zero. The caller makes the
    // buffer cover whole blocks. Returns pBuffer.
    unsigned char* EncryptBlocks(unsigned char* pBuffer, int nLength);

    // The text zero-filled to the next multiple of 16 above its length (so
    // 1 to 16 zero bytes are added), encrypted, as upper-case hex.
    std::string EncryptToHex(std::string strText);

private:
    void EncryptBlock(unsigned char* pBlock) const;
    unsigned char m_roundKeys[176];
};
