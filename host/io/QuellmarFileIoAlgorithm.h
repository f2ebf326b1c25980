#pragma once

#include "host/algorithm/IoAlgorithm.h"

namespace Quellmar
{
	/// Reads or writes a native data file (".qlm", see `QuellmarFile`) at the location.
	///
	/// Constructed on data it is a writer: `compute` stores the data (which the caller keeps
	/// alive until then) at the location. Default-constructed it is a reader: `compute` reads the
	/// location and `takeOutput` hands out what it read. Status 0 on success, 1 when the read or
	/// the write failed (logged).
	class QuellmarFileIoAlgorithm : public IoAlgorithm
	{
	public:
		/// A reader.
		QuellmarFileIoAlgorithm();
		/// A writer of the list's objects.
		explicit QuellmarFileIoAlgorithm(const OwningDataList& data);
		/// A writer of the list's objects.
		explicit QuellmarFileIoAlgorithm(const DataList& data);
		~QuellmarFileIoAlgorithm() override;

		void compute() override;
		OwningDataList takeOutput() override;
		std::vector<std::string> supportedFileExtensions() const override;

	private:
		DataList m_input;
		OwningDataList m_output;
	};
}
