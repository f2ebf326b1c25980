#include "host/math/GpuEvaluatorDetail.h"

#include <algorithm>
#include <cctype>
#include <cstring>

// Rewrites of an assembled fragment shader's text for the driver at hand.
namespace Quellmar::ImageMath::GpuEvaluation
{
	namespace
	{
		/// Whether `word` occurs in `text` from `from` on as a word of its own.
		bool usesWord(const std::string& text, const std::string& word, std::size_t from)
		{
			const auto wordCharacter = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
			for (std::size_t at = text.find(word, from); at != std::string::npos; at = text.find(word, at + 1))
			{
				const std::size_t end = at + word.size();
				if ((at == 0 || !wordCharacter(text[at - 1])) && (end == text.size() || !wordCharacter(text[end])))
					return true;
			}
			return false;
		}
	}

	/// The shader reading the target's stored values through framebuffer fetch where it read
	/// them with `fetches` (the texel reads of the leaves over the target): the output becomes
	/// `inout`, whose value on entry is the target's texel of the fragment, as the texel read
	/// gave it (the same type: the leaf's sampler is the target's).
	std::string withFramebufferFetch(std::string source, const std::vector<std::string>& fetches)
	{
		static const std::string version = "#version 450 core\n";
		static const std::string output = "layout(location = 0) out ";
		if (source.compare(0, version.size(), version) == 0)
			source.insert(version.size(), "#extension GL_EXT_shader_framebuffer_fetch : require\n");
		const std::size_t declaration = source.find(output);
		if (declaration != std::string::npos)
			source.replace(declaration, output.size(), "layout(location = 0) inout ");
		for (const std::string& fetch : fetches)
			for (std::size_t at = source.find(fetch); at != std::string::npos; at = source.find(fetch, at))
				source.replace(at, fetch.size(), "qlmOut");
		return source;
	}

	/// The double-precision constants of a fragment shader handed to it as flat inputs from
	/// a vertex shader of its own, instead of as uniforms: llvmpipe loads a double uniform at
	/// every use in every fragment (far slower than the arithmetic on it), while a flat input
	/// is set up once per triangle. The values are the same: the vertex shader copies each
	/// uniform to its output unchanged, and a flat input is the provoking vertex's output as
	/// it was written, never interpolated. The uniforms keep their names (in the vertex
	/// shader), so their locations and uploads stay as they are. Only the declarations
	/// "uniform double|dvec2|dvec3|dvec4 NAME;" of constants the fragment shader's body reads
	/// move, in order, as long as they fit the locations every driver offers (15); the
	/// others stay uniforms. Returns the vertex shader, or an empty text when none moved.
	std::string withFlatConstants(std::string& fragment)
	{
		static const std::string body = "void main()";
		const std::size_t bodyAt = fragment.find(body);
		if (bodyAt == std::string::npos)
			return std::string();
		constexpr int maxLocations = 15;
		std::string declarations;
		std::string copies;
		int location = 0;
		std::size_t lineStart = 0;
		while (lineStart < bodyAt)
		{
			const std::size_t lineEnd = fragment.find('\n', lineStart);
			if (lineEnd == std::string::npos || lineEnd > bodyAt)
				break;
			const std::string line = fragment.substr(lineStart, lineEnd - lineStart);
			std::string type;
			for (const char* candidate : {"double", "dvec2", "dvec3", "dvec4"})
				if (line.compare(0, 8 + std::strlen(candidate) + 1, std::string("uniform ") + candidate + " ") == 0)
					type = candidate;
			const std::size_t nameStart = 8 + type.size() + 1;
			const int size = type == "dvec3" || type == "dvec4" ? 2 : 1;
			if (type.empty() || line.size() <= nameStart + 1 || line.back() != ';' || location + size > maxLocations)
			{
				lineStart = lineEnd + 1;
				continue;
			}
			const std::string name = line.substr(nameStart, line.size() - nameStart - 1);
			if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; })
				|| !usesWord(fragment, name, bodyAt))
			{
				lineStart = lineEnd + 1;
				continue;
			}
			const std::string at = std::to_string(location);
			const std::string input = "layout(location = " + at + ") flat in " + type + " " + name + ";";
			declarations += line + "\nlayout(location = " + at + ") flat out " + type + " qlmFlat" + at + ";\n";
			copies += "\tqlmFlat" + at + " = " + name + ";\n";
			location += size;
			fragment.replace(lineStart, line.size(), input);
			lineStart += input.size() + 1;
		}
		if (location == 0)
			return std::string();
		return std::string("#version 450 core\n") + declarations + "void main()\n{\n"
			"\tvec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
			"\tgl_Position = vec4(corner, 0.0, 1.0);\n" + copies + "}\n";
	}
}
