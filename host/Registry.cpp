/*
 * Packs numbers and texts into typed bytes for a Store, unpacks them again, and implements the
 * in-memory back end. The getters check type and size before they touch the bytes, so a value of
 * the other type reads as nothing. MemoryStore passes each path through NormaliseKey before it
 * uses its map, so different spellings of one path meet in one entry.
 */
#include "host/Registry.h"

#include <cctype>
#include <cstring>

namespace VQ::Registry {

// "/Foo//Bar/" becomes "foo\bar"; a path of separators alone becomes empty, which CreateKey
// refuses.
std::string NormaliseKey(const std::string& key)
{
    std::string k;
    k.reserve(key.size());
    for (char c : key) {
        if (c == '/')
            c = '\\';
        if (c == '\\' && (k.empty() || k.back() == '\\'))
            continue;
        // tolower is undefined for a negative char, hence the unsigned step.
        k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while (!k.empty() && k.back() == '\\')
        k.pop_back();
    return k;
}

bool SetDword(Store& store, const std::string& key, uint32_t value)
{
    Value v;
    v.type = Type::Dword;
    v.data.resize(4);
    std::memcpy(v.data.data(), &value, 4);
    return store.SetValue(key, v);
}

bool SetString(Store& store, const std::string& key, const std::string& text)
{
    Value v;
    v.type = Type::String;
    v.data.assign(text.begin(), text.end());
    v.data.push_back(0);
    return store.SetValue(key, v);
}

std::optional<uint32_t> GetDword(Store& store, const std::string& key)
{
    auto v = store.GetValue(key);
    if (!v || v->type != Type::Dword || v->data.size() != 4)
        return std::nullopt;
    uint32_t x;
    std::memcpy(&x, v->data.data(), 4);
    return x;
}

std::optional<std::string> GetString(Store& store, const std::string& key)
{
    auto v = store.GetValue(key);
    if (!v || v->type != Type::String || v->data.empty())
        return std::nullopt;
    std::string s(v->data.begin(), v->data.end());
    // c_str() supplies a final zero even when the stored bytes have none.
    s.resize(std::strlen(s.c_str()));
    return s;
}

bool MemoryStore::KeyExists(const std::string& key) { return keys_.count(NormaliseKey(key)) != 0; }

bool MemoryStore::CreateKey(const std::string& key)
{
    const std::string k = NormaliseKey(key);
    if (k.empty())
        return false;
    // For "a\b\c" this adds "a" and "a\b"; try_emplace leaves an existing key's value alone.
    for (size_t p = k.find('\\'); p != std::string::npos; p = k.find('\\', p + 1))
        keys_.try_emplace(k.substr(0, p));
    keys_.try_emplace(k);
    return true;
}

bool MemoryStore::SetValue(const std::string& key, const Value& value)
{
    auto it = keys_.find(NormaliseKey(key));
    if (it == keys_.end())
        return false;
    it->second = value;
    return true;
}

std::optional<Value> MemoryStore::GetValue(const std::string& key)
{
    auto it = keys_.find(NormaliseKey(key));
    if (it == keys_.end())
        return std::nullopt;
    // A key created but never set holds an empty optional, so this answers nothing too.
    return it->second;
}

} // namespace VQ::Registry
