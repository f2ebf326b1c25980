#pragma once

#include "host/algorithm/Algorithm.h"

#include <string>
#include <vector>

namespace Quellmar
{
	/// An algorithm that brings data into the application or writes it out: file readers and
	/// writers, and algorithms that create data out of nothing (streams, connections).
	class IoAlgorithm : public Algorithm
	{
	public:
		/// Direction of the algorithm.
		enum IoMode
		{
			Input = 0,    ///< creates data (reads a file, opens a stream)
			Output = 1    ///< writes data out
		};

		/// Kinds of location the algorithm works with (bits of the constructor's `locationFlags`).
		enum LocationFlag
		{
			LocationFile = 1,
			LocationFolder = 2,
			LocationUrl = 4,
			LocationNetwork = 8,
			LocationNone = 16   ///< needs no location (creates its data itself)
		};

		IoAlgorithm(IoMode mode, int locationFlags);
		~IoAlgorithm() override;

		IoMode ioMode() const { return m_ioMode; }
		int locationFlags() const { return m_locationFlags; }

		/// The file, folder or address the algorithm reads or writes; empty when none was set.
		const std::string& location() const { return m_location; }
		virtual void setLocation(const std::string& location) { m_location = location; }

		/// File extensions (without dot) the algorithm reads or writes; empty in the base.
		virtual std::vector<std::string> supportedFileExtensions() const { return {}; }

		/// Applies the global settings stored for this algorithm: the host's global settings
		/// block named after the algorithm's factory identifier (see `globalSettingsName`),
		/// when there is one. Without a factory identifier or a stored block nothing changes.
		virtual void configureFromGlobalSettings();

		/// The name of the global settings block of the IO algorithm with this factory identifier:
		/// "IoAlgorithm/" followed by the identifier.
		static std::string globalSettingsName(const std::string& factoryId);

	private:
		IoMode m_ioMode;
		int m_locationFlags;
		std::string m_location;
	};
}
