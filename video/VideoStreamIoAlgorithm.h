#pragma once

#include "host/algorithm/IoAlgorithm.h"
#include "host/core/OwningDataList.h"
#include "video/VideoCameraStream.h"

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class DataList;
	class ImageStream;
	class VideoFileStream;

	/// Creates, opens and starts a camera stream (through the camera backend registry, with a
	/// format chosen by position or by the requested size, rate and FourCC) or a video file
	/// stream, and hands it out once.
	///
	/// Everything runs on the GUI thread; `compute` blocks it while the stream opens and starts.
	class VideoStreamIoAlgorithm : public IoAlgorithm
	{
	public:
		enum class StreamingMode : int
		{
			File = 0,
			Device = 1
		};

		explicit VideoStreamIoAlgorithm(StreamingMode mode);
		~VideoStreamIoAlgorithm() override;

		/// True for an empty data list; creates a camera-mode algorithm into `out` when given.
		static bool createCompatible(const DataList& data, Algorithm** out);

		/// "avi", "mkv", "mov", "mp4", "wmv", "ogv", "gif".
		std::vector<std::string> supportedFileExtensions() const override;

		/// Reads the mode and the keys of that mode, creates the stream (not yet open) and, for a
		/// camera, chooses its format.
		void configure(const Properties* p) override;
		void configuration(Properties* p) const override;

		/// Opens and starts the stream, creating it first when `configure` did not (a camera then
		/// gets the first format of its list); status 0 on success, else 1 (the stream discarded,
		/// "Could not open video stream" logged).
		void compute() override;
		/// The stream, once; an empty list afterwards.
		OwningDataList takeOutput() override;

		StreamingMode mode() const { return m_mode; }
		/// The unique id of the camera to open ("devicePath"); empty when none was configured.
		const std::string& devicePath() const { return m_devicePath; }

		/// Opens the device with the first backend (of those with devices) that lists it; null when none does.
		static std::unique_ptr<VideoCameraStream> createCameraStream(const std::string& devicePath);
		/// The devices of every backend that has devices, backend after backend.
		static std::vector<VideoCameraStream::VideoCameraDeviceInfo> enumerateCameraStreams();

	private:
		/// The position of the format `p` asks for in the camera's list; false when the camera has
		/// no format while a size is asked for (the stream is then discarded).
		bool chooseFormat(const Properties& p, std::size_t& position);
		void discardStream();

		std::unique_ptr<ImageStream> m_stream;
		VideoFileStream* m_fileStream = nullptr;
		VideoCameraStream* m_cameraStream = nullptr;
		StreamingMode m_mode;
		std::string m_devicePath;
		std::string m_backend;
		VideoCameraStream::VideoStreamFrameFormat m_lastFormat;
	};

	/// The registered form of each mode.
	template <VideoStreamIoAlgorithm::StreamingMode Mode>
	class VideoStreamIoAlgorithmHelper : public VideoStreamIoAlgorithm
	{
	public:
		VideoStreamIoAlgorithmHelper()
			: VideoStreamIoAlgorithm(Mode)
		{
		}
		~VideoStreamIoAlgorithmHelper() override = default;

		/// Files: an empty data list. Cameras: an empty data list and a registered camera backend.
		static bool createCompatible(const DataList& data, Algorithm** out);

		std::vector<std::string> supportedFileExtensions() const override;
	};

	using VideoStreamIoFile = VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::StreamingMode::File>;
	using VideoStreamIoDevice = VideoStreamIoAlgorithmHelper<VideoStreamIoAlgorithm::StreamingMode::Device>;

	template <>
	bool VideoStreamIoFile::createCompatible(const DataList& data, Algorithm** out);
	template <>
	bool VideoStreamIoDevice::createCompatible(const DataList& data, Algorithm** out);
	template <>
	std::vector<std::string> VideoStreamIoFile::supportedFileExtensions() const;
	template <>
	std::vector<std::string> VideoStreamIoDevice::supportedFileExtensions() const;
}
