/*
 * Moves properties blocks between memory, strings and files, leaving the syntax itself to
 * PropertiesText and adding the format check, the logging and the file handling. The file
 * functions sit on top of the string ones, so both paths pass the same format check and report
 * parse errors the same way. No state is kept between calls.
 */
#include "host/core/PropertiesIO.h"

#include "host/core/Log.h"
#include "host/core/PropertiesText.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace Quellmar
{
	namespace
	{
		const char* const kPropertiesIOCategory = "PropertiesIO";

		/// "line L, column C" of a byte offset in the text, both counted from 1; a column counts
		/// characters (UTF-8 sequences), a tab as one.
		std::string lineAndColumn(std::string_view text, std::size_t offset)
		{
			std::size_t line = 1;
			std::size_t column = 1;
			for (std::size_t i = 0; i < offset && i < text.size(); ++i)
			{
				const auto byte = static_cast<unsigned char>(text[i]);
				// Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: C3 A9
				// advances the column once, on C3.
				if (byte == '\n')
				{
					++line;
					column = 1;
				}
				else if ((byte & 0xC0) != 0x80)
					++column;
			}
			return "line " + std::to_string(line) + ", column " + std::to_string(column);
		}

		bool checkFormat(PropertiesIO::Format format)
		{
			if (format == PropertiesIO::Format::Text)
				return true;
			QLM_LOG_ERROR(kPropertiesIOCategory, "Unsupported properties format " + std::to_string(static_cast<int>(format)));
			return false;
		}
	}

	std::string PropertiesIO::saveToString(const Properties& block, Format format, const std::string& indent)
	{
		if (!checkFormat(format))
			return {};
		return PropertiesText::write(block, indent);
	}

	std::string PropertiesIO::saveToString(const Properties* block, Format format, const std::string& indent)
	{
		if (!block)
		{
			QLM_LOG_ERROR(kPropertiesIOCategory, "Cannot write a missing properties block");
			return {};
		}
		return saveToString(*block, format, indent);
	}

	std::unique_ptr<Properties> PropertiesIO::loadFromString(std::string_view text, Format format)
	{
		if (!checkFormat(format))
			return nullptr;
		PropertiesText::ReadError error;
		auto block = PropertiesText::read(text, error);
		if (!block)
		{
			QLM_LOG_ERROR(kPropertiesIOCategory, "Could not read properties text: " + error.message + " (at offset " + std::to_string(error.offset) + ", " +
				lineAndColumn(text, error.offset) + ")");
			return nullptr;
		}
		return block;
	}

	bool PropertiesIO::saveToFile(const Properties& block, const std::string& path, Format format, const std::string& indent)
	{
		std::string text = saveToString(block, format, indent);
		// Returning before the temporary file is created leaves the target untouched.
		if (text.empty())
			return false;
		// The reader skips white space after the block, so this newline does not hinder loading.
		text += '\n';
		// Being in the target's directory keeps the rename within one file system, which rename()
		// requires.
		const std::string temporary = path + ".tmp" + std::to_string(::getpid());
		{
			// The enclosing scope closes the stream before the rename below.
			std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
			if (!file)
			{
				QLM_LOG_ERROR(kPropertiesIOCategory, "Could not open '" + temporary + "' for writing");
				return false;
			}
			file.write(text.data(), static_cast<std::streamsize>(text.size()));
			// Pushes buffered bytes out now, so that a full disk shows in the stream state tested
			// next, not unnoticed in the destructor.
			file.flush();
			if (!file)
			{
				file.close();
				std::remove(temporary.c_str());
				QLM_LOG_ERROR(kPropertiesIOCategory, "Could not write '" + temporary + "'");
				return false;
			}
		}
		if (std::rename(temporary.c_str(), path.c_str()) != 0)
		{
			std::remove(temporary.c_str());
			QLM_LOG_ERROR(kPropertiesIOCategory, "Could not replace '" + path + "'");
			return false;
		}
		return true;
	}

	std::unique_ptr<Properties> PropertiesIO::loadFromFile(const std::string& path, Format format)
	{
		std::ifstream file(path, std::ios::binary);
		if (!file)
		{
			QLM_LOG_ERROR(kPropertiesIOCategory, "Could not open '" + path + "' for reading");
			return nullptr;
		}
		std::ostringstream content;
		content << file.rdbuf();
		if (file.bad())
		{
			QLM_LOG_ERROR(kPropertiesIOCategory, "Could not read '" + path + "'");
			return nullptr;
		}
		auto block = loadFromString(content.str(), format);
		// loadFromString has already logged the cause and position; this adds the path, which it
		// does not know.
		if (!block)
			QLM_LOG_ERROR(kPropertiesIOCategory, "Could not load properties from '" + path + "'");
		return block;
	}
}
