#pragma once

#include <string>

namespace Quellmar::Filesystem
{
	/// A file-system path held as text (UTF-8, '/'-separated). No normalisation: the text is kept
	/// as given, so a path read from a configuration is written back unchanged.
	class Path
	{
	public:
		Path() = default;
		Path(std::string text) : m_text(std::move(text)) {}
		Path(const char* text) : m_text(text ? text : "") {}

		const std::string& string() const { return m_text; }
		const std::string& text() const { return m_text; }
		bool empty() const { return m_text.empty(); }

		/// The folder holding the path: the text before the last '/' ("/" for a file directly in
		/// the root, "." for a bare name, empty for an empty path). Trailing '/' are ignored.
		Path parentPath() const;
		/// The last component ("b.qlm" for "/a/b.qlm").
		std::string fileName() const;
		/// True when something (file, folder, link target) exists at the path.
		bool exists() const;
		bool isDirectory() const;

		/// Plain text concatenation: `tempDirectory() + "/name"`.
		Path operator+(const std::string& suffix) const { return Path(m_text + suffix); }
		Path operator+(const char* suffix) const { return Path(m_text + (suffix ? suffix : "")); }

		bool operator==(const Path& other) const { return m_text == other.m_text; }
		bool operator!=(const Path& other) const { return m_text != other.m_text; }

	private:
		std::string m_text;
	};

	/// The folder for temporary files: $TMPDIR when set and non-empty, else "/tmp"; without a
	/// trailing '/'.
	Path tempDirectory();
}
