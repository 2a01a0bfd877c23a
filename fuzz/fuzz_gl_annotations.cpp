// The OpenGL back end's readers of program texts: the "//var" annotations,
// the "#version" directive and the driver's GLSL version text, and the
// vertex stage made from what they read. Alone:
//   scripts/fuzz.sh 60 gl_annotations
#include <cstdint>
#include <string>

#include "gpgpu/OpenGLProgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const VQ::GL::Annotations a = VQ::GL::ReadAnnotations(text.c_str());
    VQ::GL::GlslVersionOf(text.c_str());
    const std::string fitted = VQ::GL::FitVersion(text, 420);
    VQ::GL::ReadAnnotations(fitted.c_str());
    VQ::GL::VertexStageFor(a.texCoords, 420);
    return 0;
}
