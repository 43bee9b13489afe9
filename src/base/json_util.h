#pragma once

// Reading and building JSON objects by key over rapidjson, with type checks
// that throw CJsonUtilException.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

class CJsonUtilException : public std::exception {
public:
    explicit CJsonUtilException(std::string message) : message_(std::move(message)) {}
    ~CJsonUtilException() override = default;
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

class CJSUtilArray;

// Wraps one JSON value, normally an object. Copies share the value: a member
// added through one copy is seen through all. Getters that return a wrapper
// return an independent deep copy.
class CJSUtil {
public:
    using Allocator = rapidjson::MemoryPoolAllocator<>;

    // The deepest nesting of objects and arrays a wrapper holds (the root
    // counts as one). A deeper text is a parse error ("Paser Json Error"),
    // and so is an Add or PushBack that would put a value deeper; parsing,
    // copying and printing therefore never recurse further than this.
    static constexpr int kMaxDepth = 256;

    // An empty object.
    CJSUtil();
    // Parses text whose root must be an object; throws "Paser Json Error".
    explicit CJSUtil(const std::string& text);
    // Parses exactly length bytes from text.
    CJSUtil(const char* text, int length);
    CJSUtil(const CJSUtil&) = default;
    CJSUtil& operator=(const CJSUtil&) = default;
    virtual ~CJSUtil();

    // A deep copy in a pool of its own.
    CJSUtil Clone() const;
    // The value as indented JSON text.
    std::string ToString() const;
    // The wrapped value's text; the wrapped value must be a string.
    std::string GetString() const;

    void CheckInt(const std::string& key) const;
    void CheckUint(const std::string& key) const;
    void CheckInt64(const std::string& key) const;
    void CheckUint64(const std::string& key) const;
    void CheckBool(const std::string& key) const;
    void CheckString(const std::string& key) const;
    void CheckArray(const std::string& key) const;
    void CheckObject(const std::string& key) const;

    int GetInt(const std::string& key) const;
    unsigned GetUint(const std::string& key) const;
    bool GetBool(const std::string& key) const;
    std::string GetString(const std::string& key) const;
    CJSUtil GetObject(const std::string& key) const;
    CJSUtilArray GetArray(const std::string& key) const;

    // Each appends a new member, also when the key exists already.
    void Add(const std::string& key, uint8_t value);
    void Add(const std::string& key, int value);
    void Add(const std::string& key, unsigned value);
    void Add(const std::string& key, int64_t value);
    void Add(const std::string& key, uint64_t value);
    void Add(const std::string& key, bool value);
    void Add(const std::string& key, const CJSUtil& value);
    void Add(const std::string& key, const CJSUtilArray& value);
    void Add(const std::string& key, const std::vector<int>& values);
    void Add(const std::string& key, const std::vector<std::string>& values);
    // Texts are set with SetString; a pointer must not turn into a bool.
    void Add(const std::string& key, const char* value) = delete;

    // Replaces the member's value with the text, or adds the member.
    void SetString(const std::string& key, const std::string& text);
    void SetString(const std::string& key, const char* text);

protected:
    // Wraps a deep copy of source in a new pool.
    explicit CJSUtil(const rapidjson::Value& source);

    // The wrapped value as an object; throws key + " type wrong " otherwise.
    rapidjson::Value& object(const std::string& key) const;
    // The member, or null when missing; the wrapped value must be an object.
    const rapidjson::Value* findMember(const std::string& key) const;
    // The member that a getter reads; throws when missing.
    const rapidjson::Value& requireMember(const std::string& key) const;
    void addMember(const std::string& key, rapidjson::Value& value);

    std::shared_ptr<rapidjson::Value> value_;
    std::shared_ptr<Allocator> allocator_;

    friend class CJSUtilArray;
};

// The same wrapper viewing an array.
class CJSUtilArray : public CJSUtil {
public:
    class iterator {
    public:
        iterator(std::shared_ptr<rapidjson::Value> array, uint64_t index)
            : array_(std::move(array)), index_(index) {}
        // A deep copy of the element.
        CJSUtil operator*() const;
        iterator& operator++() {
            ++index_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const iterator& other) const { return index_ == other.index_; }
        bool operator!=(const iterator& other) const { return index_ != other.index_; }

    private:
        std::shared_ptr<rapidjson::Value> array_;
        uint64_t index_;
    };

    // An empty array.
    CJSUtilArray();

    iterator begin() const;
    iterator end() const;

    void PushBack(int value);
    void PushBack(const std::string& text);
    // Appends a deep copy when the other holds an object; else nothing.
    void PushBack(const CJSUtil& value);

private:
    friend class CJSUtil;
    explicit CJSUtilArray(const rapidjson::Value& source) : CJSUtil(source) {}
    // The wrapped value as an array; throws " type wrong " otherwise.
    rapidjson::Value& array() const;
};
