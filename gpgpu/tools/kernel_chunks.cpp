// Build step: turns an OpenCL C source into a chunk table of zlib streams
// (VQ::GPGPU::SourceChunk) compiled into the program. Every "#ifdef", "#else"
// and "#endif" line becomes a chunk of its own, so that assembling can drop
// the branches the program's definitions rule out; the lines between them
// form plain chunks. Each chunk is stored with its terminating zero.
//   kernel_chunks <source.cl> <output.cpp> <table name>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool IsDirective(const std::string& line)
{
    return line.rfind("#ifdef", 0) == 0 || line.rfind("#else", 0) == 0 || line.rfind("#endif", 0) == 0;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> chunks;
    std::string plain;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        at = end;
        if (IsDirective(line)) {
            if (!plain.empty())
                chunks.push_back(plain);
            plain.clear();
            chunks.push_back(line);
        } else {
            plain += line;
        }
    }
    if (!plain.empty())
        chunks.push_back(plain);
    return chunks;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: kernel_chunks <source.cl> <output.cpp> <table name>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "kernel_chunks: cannot read %s\n", argv[1]);
        return 1;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::vector<std::string> chunks = Split(buffer.str());

    std::ostringstream out;
    out << "// Generated from " << argv[1] << " by kernel_chunks; do not edit.\n"
        << "#include \"gpgpu/SourceChunks.h\"\n\nnamespace {\n";
    for (size_t i = 0; i < chunks.size(); ++i) {
        const std::string& c = chunks[i];
        uLongf size = compressBound(c.size() + 1);
        std::vector<Bytef> z(size);
        if (compress2(z.data(), &size, reinterpret_cast<const Bytef*>(c.c_str()), c.size() + 1, 9) != Z_OK) {
            std::fprintf(stderr, "kernel_chunks: cannot compress %s\n", argv[1]);
            return 1;
        }
        out << "const unsigned char chunk" << i << "[] = {";
        for (uLongf k = 0; k < size; ++k)
            out << (k % 20 == 0 ? "\n    " : "") << static_cast<int>(z[k]) << ",";
        out << "\n};\n";
    }
    out << "} // namespace\n\nnamespace VQ::Kernels {\nextern const VQ::GPGPU::SourceChunk " << argv[3] << "[];\n"
        << "const VQ::GPGPU::SourceChunk " << argv[3] << "[] = {\n";
    for (size_t i = 0; i < chunks.size(); ++i)
        out << "    {chunk" << i << ", sizeof chunk" << i << "},\n";
    out << "    {nullptr, 0},\n};\n} // namespace VQ::Kernels\n";

    // Written only when changed, so that an unchanged source rebuilds nothing.
    const std::string text = out.str();
    std::ifstream old(argv[2], std::ios::binary);
    std::stringstream previous;
    previous << old.rdbuf();
    if (old && previous.str() == text)
        return 0;
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    return file ? 0 : 1;
}
