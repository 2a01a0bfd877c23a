// Short names for the words of generated kernel text, in the style of
// obfuscated kernel sources: each name gets a short identifier defined by a
// "#define" line. Disabled, the shortener only applies definitions it
// imported from a source text.
#pragma once
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace VQ::IP {

class KernelNameShortener {
public:
    // A "#define" or declaration line and the names it needs before it.
    struct Entry {
        std::string line;
        std::vector<std::string> needs;
        bool emitted = false;
    };
    using Graph = std::map<std::string, Entry>;

    // The short name of name; with toGraph its definition line waits in the
    // graph for a closure, else it joins the definition text.
    std::string Shorten(const std::string& name, bool toGraph);
    // Takes over the single-word "#define" lines of a source text, so that
    // the shorter of each pair is used.
    void ImportDefines(const std::string& text);
    // The lines x needs, dependencies first, each at most once.
    static std::string Closure(Graph& graph, const std::string& x);
    std::string Closure(const std::string& x) { return Closure(graph, x); }
    static void AddDependency(Graph& graph, const std::string& name, const std::string& needed);
    // The n-th code: a letter, then letters, digits and "_", least
    // significant first.
    static std::string Code(uint32_t n);

    std::map<std::string, std::string> names;
    std::set<std::string> used;
    std::string definitions;
    Graph graph;
    int32_t counter = 0;
    bool enabled = false;

private:
    // One line of an import, without its line end.
    void ImportLine(std::string_view line);
};

} // namespace VQ::IP
