/*
 * Wraps rapidjson values behind shared pointers, so copies of a CJSUtil share one value and one
 * memory pool. It parses text through a depth-limited handler and reads or appends members by key,
 * with type checks that throw CJsonUtilException. Nesting is kept within kMaxDepth both when
 * parsing, through DepthLimitedHandler, and when deep-copying, through depthOf before rapidjson's
 * recursive copy runs. Getters that return wrappers deep-copy into a new pool, while Add and
 * PushBack copy into the receiver's pool so the added value lives as long as the receiver.
 */
#include "base/json_util.h"

#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <vector>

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
        // The length check stops at the end of short input, so a text that is only the mark ends
        // with length 0.
        if (length > 0 && static_cast<unsigned char>(*text) == byte) {
            ++text;
            --length;
        }
    }
}

// Hands the parser's events to the document, refusing to open a level
// deeper than the limit.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(rapidjson::Document& document) : document_(document) {}

    bool Null() { return document_.Null(); }
    bool Bool(bool b) { return document_.Bool(b); }
    bool Int(int i) { return document_.Int(i); }
    bool Uint(unsigned u) { return document_.Uint(u); }
    bool Int64(int64_t i) { return document_.Int64(i); }
    bool Uint64(uint64_t u) { return document_.Uint64(u); }
    bool Double(double d) { return document_.Double(d); }
    bool RawNumber(const char* str, rapidjson::SizeType length, bool copy) {
        return document_.RawNumber(str, length, copy);
    }
    bool String(const char* str, rapidjson::SizeType length, bool copy) {
        return document_.String(str, length, copy);
    }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) {
        return document_.Key(str, length, copy);
    }
    // enter runs first, so a level past the limit fails before the document opens it, and the
    // false return aborts the Reader with an error.
    bool StartObject() { return enter() && document_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        // Depth drops on each close, so siblings at the same level do not add up: [[],[]] peaks at
        // 2.
        --depth_;
        return document_.EndObject(members);
    }
    bool StartArray() { return enter() && document_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return document_.EndArray(elements);
    }

private:
    // With kMaxDepth 256, the 256th nested opening passes and the 257th returns false.
    bool enter() { return ++depth_ <= CJSUtil::kMaxDepth; }

    rapidjson::Document& document_;
    int depth_ = 0;
};

// Parses one value from the stream into the document without recursion;
// throws "Paser Json Error" on a syntax error, a level deeper than the limit,
// or a root that is not an object.
template <typename Stream>
void parseInto(rapidjson::Document& document, Stream& stream) {
    bool parsed = false;
    // Document::Populate calls generate with the document as target and adopts the built root only
    // when it returns true. parsed carries the outcome out, because Populate returns the document
    // rather than the result.
    auto generate = [&stream, &parsed](rapidjson::Document& target) {
        DepthLimitedHandler handler(target);
        rapidjson::Reader reader;
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return parsed;
    };
    document.Populate(generate);
    // A valid text whose root is not an object, such as [1] or 3, is refused here after parsing.
    if (!parsed || !document.IsObject()) {
        throw CJsonUtilException(kParseError);
    }
}

// The deepest nesting of objects and arrays in value (a scalar is 0), found
// without recursion; counting stops once past the limit.
int depthOf(const rapidjson::Value& value) {
    struct Pending {
        const rapidjson::Value* value;
        int depth;
    };
    // Depth-first walk with an explicit stack, with the root at depth 1. For {"a":[1]} the object
    // gives 1, the array 2, and the scalar adds nothing, so the result is 2.
    std::vector<Pending> pending{{&value, 1}};
    int deepest = 0;
    // Stopping once deepest passes kMaxDepth is enough, because callers only compare the result
    // against the limit.
    while (!pending.empty() && deepest <= CJSUtil::kMaxDepth) {
        const Pending next = pending.back();
        pending.pop_back();
        if (next.value->IsObject()) {
            deepest = std::max(deepest, next.depth);
            for (const auto& member : next.value->GetObject()) {
                pending.push_back({&member.value, next.depth + 1});
            }
        } else if (next.value->IsArray()) {
            deepest = std::max(deepest, next.depth);
            for (const auto& element : next.value->GetArray()) {
                pending.push_back({&element, next.depth + 1});
            }
        }
    }
    return deepest;
}

// A deep copy of source for a place `below` levels under a wrapper's root;
// throws "Paser Json Error" when it would lie deeper than the limit there
// (rapidjson copies by recursion).
rapidjson::Value deepCopy(const rapidjson::Value& source, CJSUtil::Allocator& allocator,
                          int below) {
    // below counts the levels above the copy's new place. Add and PushBack pass 1 because the copy
    // becomes a child of the root, so a 256-deep value placed there would reach 257 and throw.
    if (depthOf(source) + below > CJSUtil::kMaxDepth) {
        throw CJsonUtilException(kParseError);
    }
    return rapidjson::Value(source, allocator);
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
    // The aliasing constructor points at the document's allocator while sharing ownership of the
    // document, so the pool stays alive as long as any wrapper holds either pointer.
    allocator_ = std::shared_ptr<Allocator>(document, &document->GetAllocator());
    value_ = std::move(document);
}

CJSUtil::CJSUtil(const std::string& text) : CJSUtil() {
    const char* begin = text.c_str();
    size_t length = text.size();
    skipByteOrderMark(begin, length);
    // A zero byte ends the text.
    rapidjson::StringStream stream(begin);
    // The cast holds because the delegated constructor made value_ a rapidjson::Document.
    parseInto(static_cast<rapidjson::Document&>(*value_), stream);
}

CJSUtil::CJSUtil(const char* text, int length) : CJSUtil() {
    if (text == nullptr || length <= 0) {
        throw CJsonUtilException(kParseError);
    }
    const char* begin = text;
    size_t size = static_cast<size_t>(length);
    // A text that is only a byte-order mark leaves size 0 and fails as an empty document.
    skipByteOrderMark(begin, size);
    // Exactly length bytes: the text need not end with a zero byte.
    rapidjson::MemoryStream bytes(begin, size);
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(bytes);
    parseInto(static_cast<rapidjson::Document&>(*value_), stream);
}

// Here the pool is owned on its own rather than through a Document, so value_ is a plain Value.
// The copy is checked at depth 0 because source becomes the root.
CJSUtil::CJSUtil(const rapidjson::Value& source) : allocator_(std::make_shared<Allocator>()) {
    value_ = std::make_shared<rapidjson::Value>(deepCopy(source, *allocator_, 0));
}

CJSUtil::~CJSUtil() = default;

CJSUtil CJSUtil::Clone() const {
    if (!value_) {
        // A wrapper without a value clones to a wrapper of null in its own pool.
        return CJSUtil(rapidjson::Value());
    }
    return CJSUtil(*value_);
}

std::string CJSUtil::ToString() const {
    if (!value_) {
        return std::string();
    }
    rapidjson::StringBuffer buffer;
    // Accept walks the value recursively, and the depth limit on every wrapper keeps that
    // recursion bounded.
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    value_->Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string CJSUtil::GetString() const {
    if (!value_ || !value_->IsString()) {
        throwTypeWrong(std::string());
    }
    // The length is passed explicitly, so a string holding zero bytes comes back whole.
    return std::string(value_->GetString(), value_->GetStringLength());
}

// key serves only the exception message; the check is on the wrapper itself, which must be an
// object.
rapidjson::Value& CJSUtil::object(const std::string& key) const {
    if (!value_ || !value_->IsObject()) {
        throwTypeWrong(key);
    }
    return *value_;
}

const rapidjson::Value* CJSUtil::findMember(const std::string& key) const {
    rapidjson::Value& wrapped = object(key);
    // StringRef looks the key up without copying it and reads up to its first zero byte, as
    // copiedText does. FindMember scans in order and returns the first match, so after Add has
    // appended a duplicate key, the getters still see the older member.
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

// A missing key passes CheckObject, since null is accepted there, but fails every other check with
// " type wrong " rather than " not exist". A wrapper that is not an object throws from findMember
// before any test.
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
    // IsInt also requires the number to fit an int, so 3000000000 fails here, and so does 1.0,
    // which rapidjson parses as a double.
    const rapidjson::Value& member = requireMember(key);
    if (!member.IsInt()) {
        throwTypeWrong(key);
    }
    return member.GetInt();
}

unsigned CJSUtil::GetUint(const std::string& key) const {
    // Negative numbers fail IsUint; -1, for example, throws type wrong.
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
    // Null and arrays are accepted as well as objects. The result is a deep copy in a new pool, so
    // Adds made to it never reach this wrapper.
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
    // Uses CJSUtilArray's private constructor, which is reachable through the friend declaration.
    return CJSUtilArray(member);
}

void CJSUtil::addMember(const std::string& key, rapidjson::Value& value) {
    rapidjson::Value& wrapped = object(key);
    // The name is copied into the pool because key's storage ends with the call. AddMember moves
    // value, leaving the caller's Value null.
    rapidjson::Value name = copiedText(key, *allocator_);
    wrapped.AddMember(name, value, *allocator_);
}

void CJSUtil::Add(const std::string& key, uint8_t value) {
    // Widened to unsigned so the byte goes through the unsigned overload and is stored as a
    // number: 200 stays 200.
    Add(key, static_cast<unsigned>(value));
}

void CJSUtil::Add(const std::string& key, int value) {
    // A wrapper without a value ignores the Add silently, while one whose value is not an object
    // throws from addMember.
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
    // Called before copying, so a non-object receiver throws without paying for the copy. The copy
    // is complete before the member is appended, so adding a wrapper to itself inserts a snapshot,
    // not a cycle.
    object(key);
    rapidjson::Value copy = deepCopy(*value.value_, *allocator_, 1);
    addMember(key, copy);
}

void CJSUtil::Add(const std::string& key, const CJSUtilArray& value) {
    // A wrapper whose value is not an array is ignored rather than rejected.
    if (!value_ || !value.value_ || !value.value_->IsArray()) {
        return;
    }
    object(key);
    rapidjson::Value copy = deepCopy(*value.value_, *allocator_, 1);
    addMember(key, copy);
}

void CJSUtil::Add(const std::string& key, const std::vector<int>& values) {
    if (!value_) {
        return;
    }
    // An array of scalars sits only two levels under the root, so no depth check is needed here.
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
        // Each text is copied into the pool up to its first zero byte.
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
    // Only the first member with this key is replaced; later duplicates keep their values.
    if (member != wrapped.MemberEnd()) {
        member->value = copiedText(text, *allocator_);
        return;
    }
    rapidjson::Value copy = copiedText(text, *allocator_);
    addMember(key, copy);
}

void CJSUtil::SetString(const std::string& key, const char* text) {
    // A null pointer sets the empty string.
    SetString(key, std::string(text ? text : ""));
}

// The empty array gets its own pool through the protected constructor, so an array wrapper built
// here holds a plain Value, not a Document.
CJSUtilArray::CJSUtilArray() : CJSUtil(rapidjson::Value(rapidjson::kArrayType)) {}

rapidjson::Value& CJSUtilArray::array() const {
    if (!value_ || !value_->IsArray()) {
        throwTypeWrong(std::string());
    }
    return *value_;
}

CJSUtilArray::iterator CJSUtilArray::begin() const {
    // Called only for its check, so iterating a non-array throws type wrong at begin.
    array();
    // The iterator shares value_ and so keeps the array alive. Iterators compare by index alone,
    // so only iterators of the same array should be compared.
    return iterator(value_, 0);
}

CJSUtilArray::iterator CJSUtilArray::end() const {
    // end is fixed at the size when it is called, so elements pushed afterwards fall beyond it.
    return iterator(value_, array().Size());
}

CJSUtil CJSUtilArray::iterator::operator*() const {
    // Type and bounds are checked on every dereference and throw type wrong with an empty key. The
    // element comes back as a deep copy in a new pool, so changes to it do not reach the array.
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
    // array() runs before the value check, so a non-array receiver throws even when the argument
    // would be ignored. below is 1 because the element sits one level under the root array.
    rapidjson::Value& list = array();
    if (!value.value_ || !value.value_->IsObject()) {
        return;
    }
    rapidjson::Value copy = deepCopy(*value.value_, *allocator_, 1);
    list.PushBack(copy, *allocator_);
}
