/*
 * Runs native file reading and writing as an algorithm whose direction the constructor fixes:
 * given data it writes, without data it reads. Computing acts on that mode and reports through the
 * status, and a list that was read waits in a member until it is taken.
 */
#include "host/io/QuellmarFileIoAlgorithm.h"

#include "host/core/Log.h"
#include "host/io/QuellmarFile.h"

namespace Quellmar
{
	namespace
	{
		const char* const kQuellmarFileIoAlgorithmCategory = "QuellmarFileIoAlgorithm";
	}

	QuellmarFileIoAlgorithm::QuellmarFileIoAlgorithm()
		: IoAlgorithm(Input, LocationFile)
	{
	}

	QuellmarFileIoAlgorithm::QuellmarFileIoAlgorithm(const OwningDataList& data)
		: QuellmarFileIoAlgorithm(data.dataListView())
	{
	}

	QuellmarFileIoAlgorithm::QuellmarFileIoAlgorithm(const DataList& data)
		: IoAlgorithm(Output, LocationFile)
		, m_input(data)
	{
	}

	QuellmarFileIoAlgorithm::~QuellmarFileIoAlgorithm() = default;

	void QuellmarFileIoAlgorithm::compute()
	{
		if (location().empty())
		{
			QLM_LOG_ERROR(kQuellmarFileIoAlgorithmCategory, "No file location given");
			setStatus(StatusError);
			return;
		}
		if (ioMode() == Output)
		{
			setStatus(QuellmarFile::writeFile(m_input, location()) ? StatusSuccess : StatusError);
			return;
		}
		// Read into a local list, so a failed read leaves an earlier result in `m_output`.
		OwningDataList read;
		if (!QuellmarFile::readFile(location(), read))
		{
			setStatus(StatusError);
			return;
		}
		m_output = std::move(read);
		setStatus(StatusSuccess);
	}

	OwningDataList QuellmarFileIoAlgorithm::takeOutput()
	{
		OwningDataList output = std::move(m_output);
		// A moved-from list has no promised content; the reset gives the next call a fresh one.
		m_output = OwningDataList();
		return output;
	}

	std::vector<std::string> QuellmarFileIoAlgorithm::supportedFileExtensions() const
	{
		return {QuellmarFile::kExtension};
	}
}
