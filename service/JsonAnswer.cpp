#include "service/JsonAnswer.h"

#include <json/reader.h>

#include <cmath>
#include <climits>
#include <exception>

bool ParseJsonText(const std::string& text, Json::Value& root) {
    try {
        // The classic reader is deprecated in favour of CharReader, but its
        // default features are exactly the service contract we speak.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        Json::Reader reader;
        return reader.parse(text, root, /*collectComments=*/false);
#pragma GCC diagnostic pop
    } catch (const std::exception&) {
        // e.g. "Exceeded stackLimit in readValue()" for absurdly deep nesting
        root = Json::Value();
        return false;
    }
}

bool HasMember(const Json::Value& object, const char* pszName) {
    if (!object.isObject()) return false;
    const Json::Value* pMember = object.find(pszName, pszName + std::char_traits<char>::length(pszName));
    return pMember != nullptr && !pMember->isNull();
}

bool ReadInt32Member(const Json::Value& object, const char* pszName, int& nValue) {
    if (!HasMember(object, pszName)) return false;
    const Json::Value& v = object[pszName];
    if (v.isBool()) {
        nValue = v.asBool() ? 1 : 0;
        return true;
    }
    if (v.isInt()) {  // integral and within the 32-bit range
        nValue = v.asInt();
        return true;
    }
    if (v.isDouble()) {
        const double d = std::trunc(v.asDouble());
        if (!(d >= static_cast<double>(INT_MIN) && d <= static_cast<double>(INT_MAX))) return false;
        nValue = static_cast<int>(d);
        return true;
    }
    return false;
}

bool ReadInt64Member(const Json::Value& object, const char* pszName, long long& nValue) {
    if (!HasMember(object, pszName)) return false;
    const Json::Value& v = object[pszName];
    if (v.isBool()) {
        nValue = v.asBool() ? 1 : 0;
        return true;
    }
    // An integer as written; jsoncpp also calls an integral real "Int64",
    // which is left to the real's range check below.
    if ((v.type() == Json::intValue || v.type() == Json::uintValue) && v.isInt64()) {
        nValue = static_cast<long long>(v.asInt64());
        return true;
    }
    if (v.isDouble()) {
        const double d = std::trunc(v.asDouble());
        // Both bounds are out: a real that reads as -2^63 may have been written
        // as -9223372036854775809, which no 64-bit number holds (an integer
        // -2^63 is read exactly, above).
        if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
        nValue = static_cast<long long>(d);
        return true;
    }
    return false;
}

bool ReadTextMember(const Json::Value& object, const char* pszName, std::string& strValue,
                    const char* pszSource) {
    strValue.clear();
    if (!object.isObject()) return false;
    if (!HasMember(object, pszName)) return true;
    const Json::Value& v = object[pszName];
    if (v.isString()) {
        strValue = v.asString();
        return true;
    }
    if (v.isBool()) {
        strValue = v.asBool() ? "true" : "false";
        return true;
    }
    if (v.isNumeric()) {
        // A service may write "ask_type": 2 or "last_version": 2.1 where
        // text is meant. The number reads as the service wrote it when its
        // text is at hand ("2.1", not the 17 digits of the nearest double),
        // else as jsoncpp writes it (2 -> "2").
        const ptrdiff_t nStart = v.getOffsetStart(), nLimit = v.getOffsetLimit();
        if (pszSource != nullptr && nStart >= 0 && nLimit > nStart &&
            static_cast<size_t>(nLimit) <= std::char_traits<char>::length(pszSource)) {
            strValue.assign(pszSource + nStart, static_cast<size_t>(nLimit - nStart));
        } else {
            strValue = v.asString();
        }
        return true;
    }
    return false;
}
