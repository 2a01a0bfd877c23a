// The mark an in-place rewrite sets on the file itself (an extended
// attribute anyone who can write the file can set), as the next open reads
// it back, on arbitrary bytes. What the reader takes must be exactly what
// the program writes: the same bytes written back from the mark read, and
// read again to the same mark. The same of the mark of the rewrite's
// temporary, set beside it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/wx/ImageFileParts.h"

namespace {

namespace Files = VQ::Host::App::ImageFiles;

void Fail(const char* what)
{
    std::fprintf(stderr, "rewrite mark: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Files::TemporaryMark t;
    if (Files::ParseTemporaryMark(text, &t)) {
        if (t.path.empty() || t.path[0] != '/' || t.path.find('\0') != std::string::npos ||
            (!t.place.empty() && (t.place[0] != '/' || t.place.find('\0') != std::string::npos)))
            Fail("a temporary's path or place no build writes");
        const std::string again = Files::TemporaryMarkText(t);
        Files::TemporaryMark back;
        if (again != text || !Files::ParseTemporaryMark(again, &back) || back.inode != t.inode ||
            back.temporaryInode != t.temporaryInode || back.generation != t.generation || back.size != t.size ||
            back.digest != t.digest || back.path != t.path || back.place != t.place)
            Fail("the temporary's mark written back does not read back to the same mark");
    }
    Files::RewriteMark m;
    if (!Files::ParseRewriteMark(text, &m))
        return 0;
    if (m.backup.size() + m.place.size() >= size)
        Fail("a backup path longer than the mark");
    // (The second form's place is a path below a volume's root.)
    if (!m.place.empty() && (m.place[0] != '/' || m.place.find('\0') != std::string::npos))
        Fail("a place no build writes");
    const std::string again = Files::RewriteMarkText(m);
    if (again != text)
        Fail("the mark written back is not the bytes read");
    Files::RewriteMark back;
    if (!Files::ParseRewriteMark(again, &back) || back.device != m.device || back.inode != m.inode ||
        back.oldSize != m.oldSize || back.oldDigest != m.oldDigest || back.backup != m.backup ||
        back.place != m.place)
        Fail("the mark written back does not read back to the same mark");
    return 0;
}
