#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AVDictionary;

namespace quenda::avbridge {

// Owner of one FFmpeg AVDictionary of string keys and values.
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary();
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    Dictionary(Dictionary&& other) noexcept : dict_(std::exchange(other.dict_, nullptr)) {}
    Dictionary& operator=(Dictionary&& other) noexcept;

    // A later value replaces an earlier one of the same key.
    void set(std::string_view key, std::string_view value);
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    // Every entry in FFmpeg's order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> entries() const;
    [[nodiscard]] int size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }

    // For the layer's own calls: FFmpeg may replace the dictionary it is given.
    AVDictionary** raw_slot() { return &dict_; }
    // Hands the dictionary over to a call that may free or replace it.
    AVDictionary* release() { return std::exchange(dict_, nullptr); }
    static Dictionary adopt(AVDictionary* dict) {
        Dictionary d;
        d.dict_ = dict;
        return d;
    }

private:
    AVDictionary* dict_ = nullptr;
};

}  // namespace quenda::avbridge
