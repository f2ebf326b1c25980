#pragma once

#include <QIcon>
#include <QPixmap>

#include <string>
#include <vector>

namespace Quellmar::GUI
{
	/// The icons of the host's data tree, looked up by file name.
	///
	/// Plug-ins name icons in two ways: a Qt resource path (":/VideoStreamIcon.png") or a file
	/// path, which is loaded as it is, and a bare file name of the host's own icon set, drawn here:
	/// the stream icons "IconImageStream.png", "IconVolumeStream.png", "IconTrackingStream.png",
	/// "IconPolyDataStream.png", the state badges "AttributeStreamClosed.png",
	/// "AttributeStreamOpen.png", "AttributeStreamRunning.png", "AttributeStreamPaused.png",
	/// "AttributeStreamTransition.png" and the modality badges "AttributeModalityXR.png",
	/// "AttributeModalityCT.png", "AttributeModalityMR.png", "AttributeModalityUS.png",
	/// "AttributeModalityNM.png", "AttributeModalityLAB.png", "AttributeModalityDIS.png".
	/// Unknown names give a null icon. Drawn icons are made once and kept; use on the GUI thread.
	class DataIcons
	{
	public:
		/// The icon of that name; null when the name is empty or unknown.
		static QIcon icon(const std::string& name);
		/// The icon as a square pixmap of `size` pixels; null for an unknown name.
		static QPixmap pixmap(const std::string& name, int size = 16);
		/// The names of the host's own icon set, in the order above.
		static std::vector<std::string> builtInNames();
		/// Several icons side by side (`size` pixels high, 2 pixels apart); null when none is known.
		static QPixmap row(const std::vector<std::string>& names, int size = 16);
	};
}
