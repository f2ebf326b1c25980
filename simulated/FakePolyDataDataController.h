#pragma once

#include "host/gui/DataController.h"

#include <QString>
#include <QWidget>

#include <memory>

class Ui_FakePolyDataDataController;

namespace Quellmar
{
	class FakePolyDataStream;

	/// The panel of a simulated poly-data stream ("Stream;Fake PolyData Stream Controls"): mesh or
	/// point cloud, the frame rate, normals and colours. Every change goes straight to the
	/// stream's setters; the panel never reads the stream's values back. `init` pushes the
	/// panel's colours, normals and rate (both boxes checked, 1 frame per second) to the stream;
	/// the data type follows the panel only once it is changed. When the stream is deleted the
	/// panel forgets it and disables itself. GUI thread only.
	class FakePolyDataDataController
		: public QWidget
		, public DataController
	{
		Q_OBJECT

	public:
		/// A panel for `stream` (not owned); it connects nothing before `init`.
		explicit FakePolyDataDataController(FakePolyDataStream* stream);
		~FakePolyDataDataController() override;

		/// True for a list of exactly one simulated poly-data stream; then, when `out` is given,
		/// a new panel for it is stored there.
		static bool createCompatible(const DataList& data, DataController** out);

		void init() override;

		Ui_FakePolyDataDataController* form() const { return m_form.get(); }
		FakePolyDataStream* stream() const { return m_stream; }

	public slots:
		/// Enabled with a stream, disabled without.
		void updateGUI();
		void onFPSChanged(int fps);
		void onDataTypeChanged(const QString& dataType);

	private:
		FakePolyDataStream* m_stream;
		std::unique_ptr<Ui_FakePolyDataDataController> m_form;
	};
}
