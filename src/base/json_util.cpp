#include "base/json_util.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

namespace {

const char kParseError[] = "Paser Json Error";
const char kNotExist[] = " not exist";
const char kTypeWrong[] = " type wrong ";

[[noreturn]] void throwTypeWrong(const std::string& key) {
    throw CJsonUtilException(key + kTypeWrong);
}

// Skips each byte of a UTF-8 byte-order mark present in order.
void skipByteOrderMark(const char*& text, size_t& length) {
    static const unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
    for (unsigned char byte : kMark) {
        if (length > 0 && static_cast<unsigned char>(*text) == byte) {
            ++text;
            --length;
        }
    }
}

// A key or text taken up to its first zero byte.
rapidjson::Value copiedText(const std::string& text, CJSUtil::Allocator& allocator) {
    return rapidjson::Value(text.c_str(), allocator);
}

}  // namespace

CJSUtil::CJSUtil() {
    // Parsed content and added members come from the document's own pool:
    // rapidjson grows a member list with the pool that allocated it.
    auto document = std::make_shared<rapidjson::Document>();
    document->SetObject();
    allocator_ = std::shared_ptr<Allocator>(document, &document->GetAllocator());
    value_ = std::move(document);
}

CJSUtil::CJSUtil(const std::string& text) : CJSUtil() {
    const char* begin = text.c_str();
    size_t length = text.size();
    skipByteOrderMark(begin, length);
    // A zero byte ends the text.
    auto& document = static_cast<rapidjson::Document&>(*value_);
    document.Parse(begin);
    if (document.HasParseError() || !document.IsObject()) {
        throw CJsonUtilException(kParseError);
    }
}

CJSUtil::CJSUtil(const char* text, int length) : CJSUtil() {
    if (text == nullptr || length <= 0) {
        throw CJsonUtilException(kParseError);
    }
    const char* begin = text;
    size_t size = static_cast<size_t>(length);
    skipByteOrderMark(begin, size);
    // Exactly length bytes: the text need not end with a zero byte.
    auto& document = static_cast<rapidjson::Document&>(*value_);
    document.Parse(begin, size);
    if (document.HasParseError() || !document.IsObject()) {
        throw CJsonUtilException(kParseError);
    }
}

CJSUtil::CJSUtil(const rapidjson::Value& source) : allocator_(std::make_shared<Allocator>()) {
    value_ = std::make_shared<rapidjson::Value>(source, *allocator_);
}

CJSUtil::~CJSUtil() = default;

CJSUtil CJSUtil::Clone() const {
    if (!value_) {
        return CJSUtil(rapidjson::Value());
    }
    return CJSUtil(*value_);
}

std::string CJSUtil::ToString() const {
    if (!value_) {
        return std::string();
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    value_->Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CJSUtil::GetString() const {
    if (!value_ || !value_->IsString()) {
        throwTypeWrong(std::string());
    }
    return std::string(value_->GetString(), value_->GetStringLength());
}

rapidjson::Value& CJSUtil::object(const std::string& key) const {
    if (!value_ || !value_->IsObject()) {
        throwTypeWrong(key);
    }
    return *value_;
}

const rapidjson::Value* CJSUtil::findMember(const std::string& key) const {
    rapidjson::Value& wrapped = object(key);
    const rapidjson::Value name(rapidjson::StringRef(key.c_str()));
    auto member = wrapped.FindMember(name);
    if (member == wrapped.MemberEnd()) {
        return nullptr;
    }
    return &member->value;
}

const rapidjson::Value& CJSUtil::requireMember(const std::string& key) const {
    const rapidjson::Value* member = findMember(key);
    if (member == nullptr) {
        throw CJsonUtilException(key + kNotExist);
    }
    return *member;
}

// A missing member counts as null.
#define CJSUTIL_CHECK(name, test)                                \
    void CJSUtil::name(const std::string& key) const {           \
        const rapidjson::Value* member = findMember(key);        \
        const rapidjson::Value null;                             \
        const rapidjson::Value& value = member ? *member : null; \
        if (!(test)) {                                           \
            throwTypeWrong(key);                                 \
        }                                                        \
    }

CJSUTIL_CHECK(CheckInt, value.IsInt())
CJSUTIL_CHECK(CheckUint, value.IsUint())
CJSUTIL_CHECK(CheckInt64, value.IsInt64())
CJSUTIL_CHECK(CheckUint64, value.IsUint64())
CJSUTIL_CHECK(CheckBool, value.IsBool())
CJSUTIL_CHECK(CheckString, value.IsString())
CJSUTIL_CHECK(CheckArray, value.IsArray())
CJSUTIL_CHECK(CheckObject, value.IsObject() || value.IsArray() || value.IsNull())

#undef CJSUTIL_CHECK

int CJSUtil::GetInt(const std::string& key) const {
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsInt()) {
        throwTypeWrong(key);
    }
    return member.GetInt();
}

unsigned CJSUtil::GetUint(const std::string& key) const {
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsUint()) {
        throwTypeWrong(key);
    }
    return member.GetUint();
}

bool CJSUtil::GetBool(const std::string& key) const {
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsBool()) {
        throwTypeWrong(key);
    }
    return member.GetBool();
}

std::string CJSUtil::GetString(const std::string& key) const {
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsString()) {
        throwTypeWrong(key);
    }
    return std::string(member.GetString(), member.GetStringLength());
}

CJSUtil CJSUtil::GetObject(const std::string& key) const {
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsObject() && !member.IsArray() && !member.IsNull()) {
        throwTypeWrong(key);
    }
    return CJSUtil(member);
}

CJSUtilArray CJSUtil::GetArray(const std::string& key) const {
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsArray()) {
        throwTypeWrong(key);
    }
    return CJSUtilArray(member);
}

void CJSUtil::addMember(const std::string& key, rapidjson::Value& value) {
    rapidjson::Value& wrapped = object(key);
    rapidjson::Value name = copiedText(key, *allocator_);
    wrapped.AddMember(name, value, *allocator_);
}

void CJSUtil::Add(const std::string& key, uint8_t value) {
    Add(key, static_cast<unsigned>(value));
}

void CJSUtil::Add(const std::string& key, int value) {
    if (!value_) {
        return;
    }
    rapidjson::Value number(value);
    addMember(key, number);
}

void CJSUtil::Add(const std::string& key, unsigned value) {
    if (!value_) {
        return;
    }
    rapidjson::Value number(value);
    addMember(key, number);
}

void CJSUtil::Add(const std::string& key, int64_t value) {
    if (!value_) {
        return;
    }
    rapidjson::Value number(value);
    addMember(key, number);
}

void CJSUtil::Add(const std::string& key, uint64_t value) {
    if (!value_) {
        return;
    }
    rapidjson::Value number(value);
    addMember(key, number);
}

void CJSUtil::Add(const std::string& key, bool value) {
    if (!value_) {
        return;
    }
    rapidjson::Value flag(value);
    addMember(key, flag);
}

void CJSUtil::Add(const std::string& key, const CJSUtil& value) {
    if (!value_ || !value.value_) {
        return;
    }
    rapidjson::Value copy(*value.value_, *allocator_);
    addMember(key, copy);
}

void CJSUtil::Add(const std::string& key, const CJSUtilArray& value) {
    if (!value_ || !value.value_ || !value.value_->IsArray()) {
        return;
    }
    rapidjson::Value copy(*value.value_, *allocator_);
    addMember(key, copy);
}

void CJSUtil::Add(const std::string& key, const std::vector<int>& values) {
    if (!value_) {
        return;
    }
    rapidjson::Value list(rapidjson::kArrayType);
    for (int value : values) {
        list.PushBack(value, *allocator_);
    }
    addMember(key, list);
}

void CJSUtil::Add(const std::string& key, const std::vector<std::string>& values) {
    if (!value_) {
        return;
    }
    rapidjson::Value list(rapidjson::kArrayType);
    for (const std::string& text : values) {
        list.PushBack(copiedText(text, *allocator_), *allocator_);
    }
    addMember(key, list);
}

void CJSUtil::SetString(const std::string& key, const std::string& text) {
    if (!value_) {
        return;
    }
    rapidjson::Value& wrapped = object(key);
    const rapidjson::Value name(rapidjson::StringRef(key.c_str()));
    auto member = wrapped.FindMember(name);
    if (member != wrapped.MemberEnd()) {
        member->value = copiedText(text, *allocator_);
        return;
    }
    rapidjson::Value copy = copiedText(text, *allocator_);
    addMember(key, copy);
}

void CJSUtil::SetString(const std::string& key, const char* text) {
    SetString(key, std::string(text ? text : ""));
}

CJSUtilArray::CJSUtilArray() : CJSUtil(rapidjson::Value(rapidjson::kArrayType)) {}

rapidjson::Value& CJSUtilArray::array() const {
    if (!value_ || !value_->IsArray()) {
        throwTypeWrong(std::string());
    }
    return *value_;
}

CJSUtilArray::iterator CJSUtilArray::begin() const {
    array();
    return iterator(value_, 0);
}

CJSUtilArray::iterator CJSUtilArray::end() const {
    return iterator(value_, array().Size());
}

CJSUtil CJSUtilArray::iterator::operator*() const {
    if (!array_ || !array_->IsArray() || index_ >= array_->Size()) {
        throwTypeWrong(std::string());
    }
    return CJSUtil((*array_)[static_cast<rapidjson::SizeType>(index_)]);
}

void CJSUtilArray::PushBack(int value) {
    array().PushBack(value, *allocator_);
}

void CJSUtilArray::PushBack(const std::string& text) {
    rapidjson::Value& list = array();
    list.PushBack(copiedText(text, *allocator_), *allocator_);
}

void CJSUtilArray::PushBack(const CJSUtil& value) {
    rapidjson::Value& list = array();
    if (!value.value_ || !value.value_->IsObject()) {
        return;
    }
    rapidjson::Value copy(*value.value_, *allocator_);
    list.PushBack(copy, *allocator_);
}
