#pragma once

#include <chrono>
#include <string>

namespace Quellmar
{
	namespace DateTime
	{
		/// A moment in local time, with the texts that DICOM and file names use.
		class TimePoint
		{
		public:
			/// The current moment.
			TimePoint();
			explicit TimePoint(std::chrono::system_clock::time_point time);

			std::chrono::system_clock::time_point time() const { return m_time; }

			/// Local date as "YYYYMMDD".
			std::string formatDateDicom() const;
			/// Local time as "HHMMSS.ffffff" (microseconds).
			std::string formatTimeDicom() const;
			/// Offset of local time from UTC at this moment, as "+HHMM" or "-HHMM".
			std::string timezone() const;
			/// Local date and time as "yyyyMMdd_HHmmss" (file names).
			std::string formatFileStamp() const;

		private:
			std::chrono::system_clock::time_point m_time;
		};
	}
}
