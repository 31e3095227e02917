/*
 * Owns an FFmpeg AVDictionary, which is null while empty and is allocated by the first set; the
 * readers return copies of its strings.
 */
#include <quenda/avbridge/dictionary.hpp>

extern "C" {
#include <libavutil/dict.h>
}

#include <string>

#include <quenda/base/fatal.hpp>

namespace quenda::avbridge {

Dictionary::~Dictionary() {
    if (dict_) av_dict_free(&dict_);
}

Dictionary& Dictionary::operator=(Dictionary&& other) noexcept {
    if (this != &other) {
        if (dict_) av_dict_free(&dict_);
        dict_ = std::exchange(other.dict_, nullptr);
    }
    return *this;
}

void Dictionary::set(std::string_view key, std::string_view value) {
    const std::string k(key);
    const std::string v(value);
    // Flag 0 replaces an existing entry and ignores case in finding it, whereas get needs the
    // exact case: after "Crf" replaces "crf", only "Crf" is found.
    if (av_dict_set(&dict_, k.c_str(), v.c_str(), 0) < 0) base::fatal("out of memory");
}

std::optional<std::string> Dictionary::get(std::string_view key) const {
    const std::string k(key);
    const AVDictionaryEntry* e = av_dict_get(dict_, k.c_str(), nullptr, AV_DICT_MATCH_CASE);
    if (!e) return std::nullopt;
    return std::string(e->value);
}

std::vector<std::pair<std::string, std::string>> Dictionary::entries() const {
    std::vector<std::pair<std::string, std::string>> out;
    // Null starts the walk, and each entry found is passed back to reach the next.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(dict_, "", e, AV_DICT_IGNORE_SUFFIX)) != nullptr) out.emplace_back(e->key, e->value);
    return out;
}

int Dictionary::size() const { return av_dict_count(dict_); }

}  // namespace quenda::avbridge
