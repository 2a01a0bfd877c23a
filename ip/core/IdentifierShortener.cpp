// The kernel identifier shortener.
#include "ip/core/IdentifierShortener.h"

#include <cctype>

namespace VQ::IP {

namespace {
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kRest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
} // namespace

std::string KernelNameShortener::Code(uint32_t n)
{
    std::string s(1, kLetters[n % 52]);
    n /= 52;
    while (n > 0) {
        s += kRest[n % 63];
        n /= 63;
    }
    return s;
}

std::string KernelNameShortener::Shorten(const std::string& name, bool toGraph)
{
    auto it = names.find(name);
    if (it != names.end())
        return it->second;
    if (!enabled)
        return name;
    auto next = [&] {
        std::string c = "k" + Code(static_cast<uint32_t>(counter++));
        return c == name ? "_" + c : c;
    };
    std::string candidate = next();
    while (used.count(candidate) || candidate == "kernel")
        candidate = next();
    names[name] = candidate;
    used.insert(candidate);
    std::string line = "#define " + candidate + " " + name + "\n";
    if (toGraph)
        graph[candidate] = Entry{line, {}, false};
    else
        definitions += line;
    return candidate;
}

void KernelNameShortener::ImportDefines(const std::string& text)
{
    size_t pos = 0;
    const size_t n = text.size();
    while (pos < n) {
        const size_t end = text.find('\n', pos);
        const size_t lineEnd = end == std::string::npos ? n : end;
        if (text.compare(pos, 8, "#define ") == 0) {
            size_t p = pos + 8;
            while (p < n && Blank(text[p]))
                ++p;
            size_t q = p;
            while (q < n && !Blank(text[q]))
                ++q;
            const std::string name = text.substr(p, q - p);
            if (name.find('(') == std::string::npos && q < n && text[q] != '\n') {
                size_t v = q;
                while (v < n && Blank(text[v]))
                    ++v;
                size_t w = v;
                while (w < n && !Blank(text[w]))
                    ++w;
                const std::string value = text.substr(v, w - v);
                if (!name.empty() && !value.empty()) {
                    if (name.size() < value.size()) {
                        names[value] = name;
                        used.insert(name);
                    } else if (value.size() < name.size()) {
                        names[name] = value;
                        used.insert(value);
                    }
                }
            }
        }
        if (end == std::string::npos)
            break;
        pos = end + 1;
        (void)lineEnd;
    }
}

std::string KernelNameShortener::Closure(Graph& graph, const std::string& x)
{
    auto it = graph.find(x);
    if (it == graph.end())
        return std::string();
    std::string out;
    const std::vector<std::string> needs = it->second.needs;
    for (const std::string& d : needs)
        if (d != x)
            out += Closure(graph, d);
    Entry& e = graph[x];
    if (!e.emitted) {
        out += e.line;
        e.emitted = true;
    }
    return out;
}

void KernelNameShortener::AddDependency(Graph& graph, const std::string& name, const std::string& needed)
{
    auto it = graph.find(name);
    if (it != graph.end())
        it->second.needs.push_back(needed);
}

} // namespace VQ::IP
