// The mount table (/proc/self/mountinfo), as the recovery reads it to find
// a volume wherever it is mounted now, on arbitrary bytes: a mount point is
// any name a user or an automounter gives a folder (a volume's label), so
// its text is outside input. Every line read is a mount of an absolute root
// at an absolute point, and each field read back is what the kernel's
// escapes encode. A note's link (the temporary's path and its place on the
// volume) and the part of its name that names the temporary are read
// likewise: only as the program writes them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/wx/ImageFileParts.h"

namespace {

namespace Files = VQ::Host::App::ImageFiles;

void Fail(const char* what)
{
    std::fprintf(stderr, "mount table: %s\n", what);
    std::abort();
}

// A field as the kernel writes it: space, tab, line end and backslash as
// three octal digits.
std::string Escaped(const std::string& field)
{
    std::string out;
    for (const char c : field) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03o", unsigned(static_cast<unsigned char>(c)));
            out += code;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t lines = 1;
    for (const char c : text)
        lines += c == '\n';
    const std::vector<Files::MountEntry> table = Files::ParseMountTable(text);
    if (table.size() > lines)
        Fail("more mounts than lines");
    for (const Files::MountEntry& m : table) {
        if (m.root.empty() || m.root[0] != '/' || m.point.empty() || m.point[0] != '/')
            Fail("a root or mount point that is not absolute");
        if (m.root.find('\0') != std::string::npos || m.point.find('\0') != std::string::npos)
            Fail("a path with a NUL");
        // Written again as the kernel writes it, the line reads back alike.
        const std::string line = std::to_string(m.id) + " " + std::to_string(m.parent) + " " +
                                 std::to_string(m.major) + ":" + std::to_string(m.minor) + " " + Escaped(m.root) +
                                 " " + Escaped(m.point) + " rw - ext4 /dev/loop0 rw\n";
        const std::vector<Files::MountEntry> again = Files::ParseMountTable(line);
        if (again.size() != 1 || again[0].id != m.id || again[0].parent != m.parent || again[0].major != m.major ||
            again[0].minor != m.minor || again[0].root != m.root || again[0].point != m.point)
            Fail("a mount written back does not read back to the same mount");
    }
    Files::NoteTarget t;
    if (Files::ParseNoteTarget(text, &t)) {
        if (t.path.empty() || t.path[0] != '/' || (!t.place.empty() && t.place[0] != '/'))
            Fail("a note of a path that is not absolute");
        if (Files::NoteTargetText(t) != text)
            Fail("a note written back is not the bytes read");
    }
    Files::NotedTemporary n;
    if (Files::ParseNoted(text, &n)) {
        if (Files::NotedName(n) != text)
            Fail("a note's name written back is not the bytes read");
        if (!n.born && !n.generationKnown)
            Fail("a note of a size and change time without its generation");
        if (std::strcmp(n.kind, "fs") != 0 && std::strcmp(n.kind, "dev") != 0 && *n.kind != '\0')
            Fail("a note of a volume of no kind the program writes");
    }
    return 0;
}
