// Reading the update service's JSON answers without ever letting jsoncpp
// throw out of the updater: a value of an unexpected type is a defect of the
// answer, reported as false, never an exception.
#pragma once

#include <json/value.h>

#include <string>

// Parses `text` with the classic reader's default features (comments
// allowed, any value as root). False on a syntax error or a nesting so deep
// that the reader gives up.
bool ParseJsonText(const std::string& text, Json::Value& root);

// A member read as a signed 32-bit integer: integers in range as they are,
// reals in range truncated toward zero, true/false as 1/0. False for a
// missing or null member, text, arrays, objects, and numbers out of range.
bool ReadInt32Member(const Json::Value& object, const char* pszName, int& nValue);

// The same read as a signed 64-bit integer: integers within 64 bits as they
// are (the decimal of the result is the number as written), reals truncated
// toward zero when the result fits (-2^63 only as an integer), true/false as 1/0. False for a missing or
// null member, text, arrays, objects, and numbers out of the 64-bit range.
bool ReadInt64Member(const Json::Value& object, const char* pszName, long long& nValue);

// Is the member present and not null? False also when `object` is no object.
bool HasMember(const Json::Value& object, const char* pszName);

// A member read as text: strings as they are, missing or null as "", true and
// false as "true"/"false", numbers as written in pszSource (the text `object`
// was parsed from, when given: 2.1 as "2.1", 3.0 as "3.0"), else as jsoncpp's
// asString writes them (2 as "2"). False for arrays and objects, and when
// `object` is no object.
bool ReadTextMember(const Json::Value& object, const char* pszName, std::string& strValue,
                    const char* pszSource = nullptr);
