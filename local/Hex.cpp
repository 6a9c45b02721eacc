#include "local/Hex.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>

void HexEncode(const std::string& in, std::string& out, bool bUpper) {
    if (in.empty()) return;
    try {
        CryptoPP::StringSource source(in, true,
                                      new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), bUpper,
                                                               /*groupSize=*/0));
    } catch (const CryptoPP::Exception&) {
        // keep what was appended
    }
}

std::string LowerHex(const unsigned char* pData, size_t nSize) {
    std::string out;
    if (pData != nullptr) HexEncode(std::string(reinterpret_cast<const char*>(pData), nSize), out);
    return out;
}

bool HexDecode(const std::string& in, std::string& out) {
    // Crypto++'s decoder skips whatever is no hex digit and drops an
    // unpaired last digit: the text is judged whole before it decodes.
    if (in.empty() || in.size() % 2 != 0 ||
        in.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    std::string bytes;
    try {
        CryptoPP::StringSource source(in, true, new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
    } catch (const CryptoPP::Exception&) {
        return false;
    }
    out += bytes;
    return true;
}
