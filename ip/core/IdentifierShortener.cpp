// The kernel identifier shortener.
#include "ip/core/IdentifierShortener.h"

#include <cctype>

namespace VQ::IP {

namespace {
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char kRest[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The word after the blanks at at; at moves past it. Empty at the line's end.
std::string NextWord(std::string_view line, size_t& at)
{
    while (at < line.size() && Blank(line[at]))
        ++at;
    const size_t start = at;
    while (at < line.size() && !Blank(line[at]))
        ++at;
    return std::string(line.substr(start, at - start));
}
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
        const size_t feed = text.find('\n', pos);
        const size_t lineEnd = feed == std::string::npos ? n : feed;
        // A definition never reaches past its own line: the blank or the
        // carriage return after a lone name is not the start of a value on
        // the next one.
        ImportLine(std::string_view(text).substr(pos, lineEnd - pos));
        if (feed == std::string::npos)
            break;
        pos = feed + 1;
    }
}

void KernelNameShortener::ImportLine(std::string_view line)
{
    constexpr std::string_view kDefine = "#define ";
    if (line.substr(0, kDefine.size()) != kDefine)
        return;
    size_t at = kDefine.size();
    const std::string name = NextWord(line, at);
    if (name.empty() || name.find('(') != std::string::npos)
        return;
    // A name alone on its line (blanks after it or not) defines no value.
    const std::string value = NextWord(line, at);
    if (value.empty())
        return;
    if (name.size() < value.size()) {
        names[value] = name;
        used.insert(name);
    } else if (value.size() < name.size()) {
        names[name] = value;
        used.insert(value);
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
