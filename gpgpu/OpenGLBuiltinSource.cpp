// The texts of the OpenGL back end's built-in programs: a plain copy, and a
// copy that reorders the channels and scales them.
#include <string>

#include "gpgpu/OpenGLDriver.h"
#include "host/FormatString.h"

namespace VQ::GL {

namespace {

const char kHead[] = "//program main\n";
// Leaves main() open after the sample, so that kTail alone, or a line that changes rgba and then
// kTail, completes it. The macros let one body serve both GLSL dialects. A rectangle sampler takes
// coordinates in texels, so TEX0 must carry pixel positions, not 0 to 1.
const char kDeclarations[] =
    "//var samplerRECT src :  : src : 2 : 1\n"
    "//var float2 pos1 : $vin.TEXCOORD0 : TEX0 : 0 : 1\n"
    "//var float4 dst : $vout.COLOR : COL0 : 1 : 1\n"
    "#ifdef GL_ES\n"
    "precision highp float;\n"
    "#endif\n"
    "#if __VERSION__ >= 130\n"
    "#define texture2DRect texture\n"
    "in vec4 TEX0;\n"
    "out vec4 COL0;\n"
    "#else\n"
    "#ifdef GL_ARB_texture_rectangle\n"
    "#extension GL_ARB_texture_rectangle : enable\n"
    "#endif\n"
    "#define TEX0 gl_TexCoord[0]\n"
    "#define COL0 gl_FragColor\n"
    "#endif\n"
    "uniform sampler2DRect src;\n"
    "void main()\n"
    "{\n"
    "    vec4 rgba;\n"
    "    rgba = texture2DRect(src, TEX0.xy);\n";
const char kTail[] =
    "    COL0 = rgba;\n"
    "}\n";

// The mask keeps the index inside the string: 4 gives x.
char Letter(int index) { return "xyzw"[index & 3]; }

} // namespace

const char* CopyProgramText()
{
    // Built once and kept, so the returned pointer stays valid after the call.
    static const std::string text = std::string(kHead) + kDeclarations + kTail;
    return text.c_str();
}

std::string SwizzleProgramText(float scale, const int indices[4])
{
    std::string line;
    // Indices 2, 1, 0, 3 write rgba.zyxw, which swaps red and blue.
    FormatString(line, "    rgba = %f * rgba.%c%c%c%c;\n", static_cast<double>(scale), Letter(indices[0]),
                 Letter(indices[1]), Letter(indices[2]), Letter(indices[3]));
    return std::string("//profile glslf\n") + kHead + "//semantic main.src\n" + kDeclarations + line + kTail;
}

// Uses the same letters and %f scale as SwizzleProgramText, so equal names mean equal texts.
std::string SwizzleProgramName(float scale, const int indices[4])
{
    std::string name;
    FormatString(name, "%c%c%c%c%f", Letter(indices[0]), Letter(indices[1]), Letter(indices[2]), Letter(indices[3]),
                 static_cast<double>(scale));
    return name;
}

} // namespace VQ::GL
