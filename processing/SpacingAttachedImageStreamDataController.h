#pragma once

#include "host/gui/DataController.h"

#include <QWidget>

#include <memory>

class Ui_SpacingAttachedImageStreamDataController;

namespace Quellmar
{
	class SpacingAttachedImageStream;

	/// The panel of a spacing-attached image stream ("Stream;Attach Spacing Information"): a
	/// direct pixel spacing or the physical dimensions of the image, the metric flag and the two
	/// flips. Every change goes straight into the stream's guarded settings; the next frame
	/// uses it.
	///
	/// The panel shows the stream's settings as they were at `init`; later changes made
	/// elsewhere do not appear. When the stream is deleted the panel forgets it and disables
	/// itself. GUI thread only.
	class SpacingAttachedImageStreamDataController
		: public QWidget
		, public DataController
	{
		Q_OBJECT

	public:
		/// A panel for `stream` (not owned); it connects nothing before `init`.
		explicit SpacingAttachedImageStreamDataController(SpacingAttachedImageStream* stream);
		~SpacingAttachedImageStreamDataController() override;

		/// True for a list of exactly one 2D image stream (kind 5) that is spacing-attached; with a
		/// non-null `out` it creates a panel for it there, owned by the caller.
		static bool createCompatible(const DataList& data, DataController** out);

		/// Connects the widgets and shows the stream's settings, changing none of them.
		void init() override;

		/// The stream; null once it was deleted.
		SpacingAttachedImageStream* stream() const { return m_stream; }
		/// The form's widgets.
		Ui_SpacingAttachedImageStreamDataController* form() const { return m_ui.get(); }

	public slots:
		void onSwitchSpacing();
		void onSwitchDimension();
		void onUpdate();

	private:
		/// Shows the two values with the step and labels of a mode, then writes every setting.
		void switchMode(bool useDimensions);

		SpacingAttachedImageStream* m_stream = nullptr;
		std::unique_ptr<Ui_SpacingAttachedImageStreamDataController> m_ui;
	};
}
