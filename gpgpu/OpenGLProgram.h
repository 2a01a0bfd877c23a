// OpenGL programs made from annotated GLSL texts: the annotation reader, the
// fitting of a text to the driver's GLSL version, the generated vertex
// stage, and the program object with its sampler, parameter and attribute
// locations.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "gpgpu/OpenGLApi.h"

namespace VQ::GL {

// What every program of the back end carries for its draws: the filters of
// the inputs and the blend factors (nearest and no blending: nothing sets
// them).
class Program {
public:
    virtual ~Program() = default;
    uint32_t inputFilterMask = 0xFFFFFFFFu;
    GLenum minFilter = GL_NEAREST;
    GLenum magFilter = GL_NEAREST;
    GLenum blendSource = 0;
    GLenum blendDestination = 0;
};

// The "//var" declarations of a text, in order of appearance.
struct Annotations {
    std::vector<std::string> samplers;    // empty names keep their index
    std::vector<std::string> parameters;
    std::vector<std::string> texCoords;   // '$' dropped
    std::string colourOutput;             // the first non-empty one
    int samplerLines = 0;
};
Annotations ReadAnnotations(const char* text);

// The GLSL version V the driver takes for a version string: 100 x major +
// minor, at most 420; 130 when the string cannot be read.
int GlslVersionOf(const char* versionString);
// The text fitted to V: unchanged when its own "#version" is at least V;
// otherwise "#version V" replaces its older directive, or goes first when it
// has none.
std::string FitVersion(const std::string& text, int version);
// The vertex stage that passes the texture coordinates through.
std::string VertexStageFor(const std::vector<std::string>& texCoords, int version);

namespace SL {

class Program : public GL::Program {
public:
    static constexpr int kSlots = 32;
    ~Program() override;

    // Compiles and links; throws "GLSL compile error: <log>", "GLSL compile
    // error: Missing sampler \"name\"", "GL error: ..." and refuses more than
    // 32 samplers or parameters, or more samplers than there are
    // texture-coordinate attributes.
    void Build(const char* fragment, const char* vertex);
    void Bind() const;

    GLenum units[kSlots] = {};
    GLint samplers[kSlots];
    GLint parameters[kSlots];
    GLint attributes[kSlots];
    GLint viewportScale = -1;
    GLuint program = 0, fragmentShader = 0, vertexShader = 0;
    bool created = false;
    // The texts as compiled (for the tests and for diagnostics).
    std::string fragmentText, vertexText;
};

} // namespace SL
} // namespace VQ::GL
