#pragma once

#include "host/gui/AlgorithmController.h"

#include <Eigen/Core>

#include <QListWidgetItem>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QAction;
class QMenu;
class Ui_ImageTemplateMatchingController;

namespace Quellmar
{
	class ImageTemplate;
	class ImageTemplateMatchingAlgorithm;
	class ImageView2D;
	class InteractiveCroppingBox;
	class MemImage;
	class SharedImage;
	class SharedImageSet;

	namespace GUI
	{
		class View;
	}

	/// A list item naming a template; it points at the template (not owned).
	class ImageTemplateItem : public QListWidgetItem
	{
	public:
		ImageTemplateItem(const QString& text, ImageTemplate* imageTemplate);
		ImageTemplate* imageTemplate() const { return m_template; }

	private:
		ImageTemplate* m_template;
	};

	/// Swallows input events while its predicate holds.
	class InputEventFilter : public QObject
	{
		Q_OBJECT
	public:
		InputEventFilter(std::function<bool()> predicate, QObject* parent);
		bool eventFilter(QObject* watched, QEvent* event) override;

	private:
		std::function<bool()> m_predicate;
	};

	/// The panel of `ImageTemplateMatchingAlgorithm`: builds the template set from the live
	/// stream, edits names and regions (with a cropping box in the first 2D view), switches
	/// best-template matching, shows a template in the view, and opens, saves and exports the set.
	///
	/// Lives on the GUI thread; the algorithm's signals, which may fire on the stream's producer
	/// thread, only queue work to it: the newest selection and similarity wait for one call
	/// queued to the panel at a time, however fast the frames come.
	class ImageTemplateMatchingController
		: public QWidget
		, public AlgorithmController
	{
		Q_OBJECT
	protected:
		explicit ImageTemplateMatchingController(ImageTemplateMatchingAlgorithm* algorithm);

	public:
		~ImageTemplateMatchingController() override;

		void init() override;
		void onSelectedDataChanged(const DataList& selection) override;

		ImageTemplateMatchingAlgorithm* algorithm() const;
		Ui_ImageTemplateMatchingController* form() const { return m_ui.get(); }
		QMenu* copyFromMenu() const { return m_copyFromMenu.get(); }
		/// The box of the current region, or null.
		InteractiveCroppingBox* croppingBox() const { return m_box.get(); }
		/// The image the box is drawn on (a copy of the template image), or null.
		SharedImage* croppingBoxImage() const { return m_boxImage.get(); }
		/// The set shown in the 2D view instead of the stream, or null.
		SharedImageSet* shownSet() const { return m_shown.get(); }

		void addTemplateItem(QListWidgetItem* item);
		void setCurrentTemplateItem(QListWidgetItem* item);
		void setCurrentTemplateItem(int row);
		void fillListWidgets();
		void setRegionsFromCurrentTemplate();
		void updateCroppingBox(const MemImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);
		void showSelectedInView(ImageView2D* view);

		Q_INVOKABLE void setCurrentTemplateItemInvokable(int row);
		Q_INVOKABLE void updateCurrentSimilarity(double sim);
		Q_INVOKABLE void setAutoMatchCheckbox(bool b);
		Q_INVOKABLE void makeCopyFromMenu();

	public slots:
		void onOpen();
		void onSaveTo();
		void onClear();
		void onExport();
		void onAddTemplate();
		void onDeleteTemplate();
		void onShowInView(bool show);
		void onAddRegion();
		void onDeleteRegion();
		void onCurrentTemplateChanged(QListWidgetItem* current);
		void onTemplateItemChanged(QListWidgetItem* item);
		void onCurrentRegionChanged(int currentRow);
		void onRegionItemChanged(QListWidgetItem* item);
		void onCopyFromMenuTriggered(QAction* action);

	private:
		/// Takes the box out of its view, asks the view to redraw, destroys the box.
		struct CroppingBoxDeleter
		{
			QPointer<GUI::View> view;
			void operator()(InteractiveCroppingBox* box) const;
		};
		/// Clears the view's visible data when it shows the set, then destroys the set.
		struct ShowInViewImageDeleter
		{
			QPointer<ImageView2D> view;
			void operator()(SharedImageSet* set) const;
		};

		ImageView2D* view2D() const;
		/// The stream's display set from the image stream cache (the handle is released at once);
		/// null once the stream is gone.
		SharedImageSet* streamDisplaySet() const;
		ImageTemplate* currentTemplate() const;
		QListWidgetItem* itemOf(const ImageTemplate* imageTemplate) const;
		void onBoxChanged();
		/// From the algorithm's thread: keeps the newest value and queues one call to take it.
		void postSelection(unsigned long index);
		void postSimilarity(double similarity);
		void postLatest();
		/// On the GUI thread: shows the newest values posted.
		void takeLatest();

		std::unique_ptr<Ui_ImageTemplateMatchingController> m_ui;
		std::unique_ptr<InteractiveCroppingBox, CroppingBoxDeleter> m_box;
		std::unique_ptr<SharedImage> m_boxImage;
		bool m_show = false;
		std::unique_ptr<SharedImageSet, ShowInViewImageDeleter> m_shown;
		std::unique_ptr<QMenu> m_copyFromMenu;
		InputEventFilter* m_inputFilter = nullptr;   ///< child of the panel

		/// What the algorithm's thread announced and the GUI thread has not yet taken.
		struct Latest
		{
			std::optional<unsigned long> selection;
			std::optional<double> similarity;
			bool posted = false;   ///< a call to `takeLatest` is queued
		};
		std::mutex m_latestMutex;
		Latest m_latest;
	};
}
