/*
 * Turns clicks and list edits into calls on the algorithm, and the algorithm's signals into
 * updates of the lists, the label and the check box. Frame results may arrive on another thread,
 * so they pass through `m_latest`, guarded by `m_latestMutex`, and one queued call to the panel's
 * thread. The current template fills the region list, the current region places the cropping box,
 * and moving the box writes the region back. Region rows double as region indices in the
 * algorithm, so both sides must change together. `init` has to run once after construction,
 * because it makes the widget connections.
 */
#include "processing/ImageTemplateMatchingController.h"

#include "host/core/QtHelpers.h"
#include "host/core/SignalConnection.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/InteractiveCroppingBox.h"
#include "host/gui/MainWindowBase.h"
#include "host/image/ImageTemplate.h"
#include "host/image/MemImage.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"
#include "processing/ImageStreamCache.h"
#include "processing/ImageTemplateMatchingAlgorithm.h"

#include "ui_ImageTemplateMatchingController.h"

#include <QAction>
#include <QInputEvent>
#include <QMenu>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QThread>

namespace Quellmar
{
	namespace
	{
		/// Selectable, editable, enabled.
		constexpr Qt::ItemFlags kItemFlags = Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled;
	}

	// The item belongs to no list until `addItem`. It only borrows the template, which the
	// algorithm owns, so it must leave the list once that template is deleted.
	ImageTemplateItem::ImageTemplateItem(const QString& text, ImageTemplate* imageTemplate)
		: QListWidgetItem(text, nullptr, QListWidgetItem::Type)
		, m_template(imageTemplate)
	{
	}

	InputEventFilter::InputEventFilter(std::function<bool()> predicate, QObject* parent)
		: QObject(parent)
		, m_predicate(std::move(predicate))
	{
	}

	// Returning true swallows the event. Only input events are held back while the predicate is
	// true, so painting and resizing still reach the widget; an empty predicate lets everything
	// through.
	bool InputEventFilter::eventFilter(QObject* /*watched*/, QEvent* event)
	{
		return m_predicate && m_predicate() && dynamic_cast<QInputEvent*>(event) != nullptr;
	}

	// The box leaves its view before it is freed, so the view keeps no pointer to a dead object.
	// With a null view only the delete remains.
	void ImageTemplateMatchingController::CroppingBoxDeleter::operator()(InteractiveCroppingBox* box) const
	{
		if (view)
		{
			view->removeInteractiveObject(box);
			view->requestUpdate();
		}
		delete box;
	}

	// Empties the view only if it still shows this set; data that was put there in the meantime
	// stays.
	void ImageTemplateMatchingController::ShowInViewImageDeleter::operator()(SharedImageSet* set) const
	{
		if (view && view->visibleData().contains(set))
			view->setVisibleData(DataList());
		delete set;
	}

	ImageTemplateMatchingController::ImageTemplateMatchingController(ImageTemplateMatchingAlgorithm* algorithm)
		: QWidget(nullptr)
		, AlgorithmController(algorithm)
		, m_ui(std::make_unique<Ui_ImageTemplateMatchingController>())
	{
		m_ui->setupUi(this);
		if (algorithm)
		{
			const SignalReceiver* receiver = this;
			// Thread-safe signals: the panel's disconnect waits for a slot under way, so the panel
			// lives while either slot runs; what they queue to it dies with it.
			algorithm->signalSelectedTemplateChanged.connect(receiver, [this](unsigned long index) { postSelection(index); });
			algorithm->signalSimilarityChanged.connect(receiver, [this](double value) { postSimilarity(value); });
			algorithm->signalMatchingChanged.connect(receiver, [this](bool matching) {
				QtHelpers::callOn(this, [this, matching]() { setAutoMatchCheckbox(matching); });
			});
		}
		// The menu has no parent and the button does not take ownership, so this pointer alone
		// keeps it alive. That is why the destructor detaches it from the button before freeing
		// it.
		m_copyFromMenu = std::make_unique<QMenu>();
		// While matching is on, the frames choose the template, so mouse input on the list must
		// not change the row. The predicate is asked again for every event, so switching matching
		// needs no further call here.
		m_inputFilter = new InputEventFilter([algorithm] { return algorithm && algorithm->isMatching(); }, this);
		m_ui->templatesListWidget->viewport()->installEventFilter(m_inputFilter);
		m_ui->copyFromButton->setMenu(m_copyFromMenu.get());
		connect(m_copyFromMenu.get(), &QMenu::triggered, this, &ImageTemplateMatchingController::onCopyFromMenuTriggered);
	}

	ImageTemplateMatchingController::~ImageTemplateMatchingController()
	{
		// No more calls from the algorithm's signals; then the parts in their order: the box is
		// always gone before the image it is drawn on.
		disconnectAll();
		m_ui->templatesListWidget->viewport()->removeEventFilter(m_inputFilter);
		if (m_ui && m_ui->copyFromButton)
			m_ui->copyFromButton->setMenu(nullptr);
		m_copyFromMenu.reset();
		m_shown.reset();
		m_box.reset();
		m_boxImage.reset();
		// Frees only the structure of widget pointers; the widgets are children of the panel and
		// go with it. It comes last because the lines above still use those pointers.
		m_ui.reset();
	}

	void ImageTemplateMatchingController::postSelection(unsigned long index)
	{
		// Always queued: `compute` emits with the algorithm's mutex held, and taking the selection
		// selects the template in the algorithm again.
		{
			// The inner scope releases the mutex before `postLatest`, which locks the same
			// non-recursive mutex and would otherwise deadlock.
			std::lock_guard<std::mutex> lock(m_latestMutex);
			m_latest.selection = index;
		}
		postLatest();
	}

	void ImageTemplateMatchingController::postSimilarity(double similarity)
	{
		// On the panel's own thread the label is set at once. This is possible even while
		// `compute` is still running, because the update touches only the label and does not call
		// the algorithm.
		if (QThread::currentThread() == thread())
		{
			updateCurrentSimilarity(similarity);
			return;
		}
		{
			std::lock_guard<std::mutex> lock(m_latestMutex);
			m_latest.similarity = similarity;
		}
		postLatest();
	}

	// Merges results that arrive faster than the panel handles them. If similarities 0.5, 0.6 and
	// 0.7 come in before the queued call runs, the first one posts it, the other two only
	// overwrite the value, and the label shows 0.7. Testing and setting `posted` under one lock
	// keeps two threads from both posting.
	void ImageTemplateMatchingController::postLatest()
	{
		{
			std::lock_guard<std::mutex> lock(m_latestMutex);
			if (m_latest.posted)
				return;
			m_latest.posted = true;
		}
		QtHelpers::postTo(this, [this] { takeLatest(); });
	}

	void ImageTemplateMatchingController::takeLatest()
	{
		Latest latest;
		{
			// Copying and resetting under one lock loses no result: whatever arrives afterwards
			// finds `posted` cleared and queues a new call. The values are applied after
			// unlocking, because taking a selection enters the algorithm. `compute` takes this
			// mutex while holding the algorithm's, so holding both here in the opposite order
			// could deadlock.
			std::lock_guard<std::mutex> lock(m_latestMutex);
			latest = m_latest;
			m_latest = Latest();
		}
		// The similarity first: taking the selection may compute (matching off), which shows a
		// newer one.
		if (latest.similarity)
			updateCurrentSimilarity(*latest.similarity);
		if (latest.selection)
			setCurrentTemplateItem(static_cast<int>(*latest.selection));
	}

	ImageTemplateMatchingAlgorithm* ImageTemplateMatchingController::algorithm() const
	{
		// The cast holds because the constructor accepts only this algorithm type. The result can
		// be null, so callers test it.
		return static_cast<ImageTemplateMatchingAlgorithm*>(m_algorithm);
	}

	// Connects the widgets, then shows the templates the algorithm already has. A second call
	// would double the connections, and one click would then run its handler twice.
	void ImageTemplateMatchingController::init()
	{
		Ui_ImageTemplateMatchingController& ui = *m_ui;
		connect(ui.openButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onOpen);
		connect(ui.saveToButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onSaveTo);
		connect(ui.clearButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onClear);
		connect(ui.exportButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onExport);
		connect(ui.addTemplateButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onAddTemplate);
		connect(ui.deleteTemplateButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onDeleteTemplate);
		// `clicked` reports only the user's action, so setting the box from code does not come
		// back here as a request.
		connect(ui.showCheckBox, &QCheckBox::clicked, this, &ImageTemplateMatchingController::onShowInView);
		connect(ui.autoMatchCheckBox, &QCheckBox::clicked, this, [this](bool on) {
			if (algorithm())
				algorithm()->setMatching(on);
		});
		connect(ui.addRegionButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onAddRegion);
		connect(ui.deleteRegionButton, &QPushButton::clicked, this, &ImageTemplateMatchingController::onDeleteRegion);
		connect(ui.templatesListWidget, &QListWidget::currentItemChanged, this,
				[this](QListWidgetItem* current, QListWidgetItem*) { onCurrentTemplateChanged(current); });
		connect(ui.templatesListWidget, &QListWidget::itemChanged, this, &ImageTemplateMatchingController::onTemplateItemChanged);
		connect(ui.regionsListWidget, &QListWidget::currentRowChanged, this, &ImageTemplateMatchingController::onCurrentRegionChanged);
		connect(ui.regionsListWidget, &QListWidget::itemChanged, this, &ImageTemplateMatchingController::onRegionItemChanged);
		// Filling comes after the connections, because selecting the first row must reach
		// `onCurrentTemplateChanged` to load its regions.
		if (algorithm() && !algorithm()->imageTemplates().empty())
			fillListWidgets();
	}

	ImageView2D* ImageTemplateMatchingController::view2D() const
	{
		DisplayWidgetMulti* display = displayWidget();
		return display ? display->view2D(0) : nullptr;
	}

	SharedImageSet* ImageTemplateMatchingController::streamDisplaySet() const
	{
		ImageStream* stream = algorithm() ? algorithm()->stream() : nullptr;
		if (!stream)
			return nullptr;
		return ImageStreamCache::ref().image(stream).imageSet;
	}

	ImageTemplate* ImageTemplateMatchingController::currentTemplate() const
	{
		auto* item = dynamic_cast<ImageTemplateItem*>(m_ui->templatesListWidget->currentItem());
		return item ? item->imageTemplate() : nullptr;
	}

	// Compares addresses without reading the template, so `onDeleteTemplate` can look up the item
	// of a template that the algorithm has already removed.
	QListWidgetItem* ImageTemplateMatchingController::itemOf(const ImageTemplate* imageTemplate) const
	{
		if (!imageTemplate)
			return nullptr;
		QListWidget* list = m_ui->templatesListWidget;
		for (int row = 0; row < list->count(); ++row)
			if (auto* item = dynamic_cast<ImageTemplateItem*>(list->item(row)); item && item->imageTemplate() == imageTemplate)
				return item;
		return nullptr;
	}

	// ---------------------------------------------------------------- templates

	void ImageTemplateMatchingController::addTemplateItem(QListWidgetItem* item)
	{
		// The flags are set before the item joins the list; on a listed item the change would be
		// reported as `itemChanged`, as if the user had edited it.
		item->setFlags(kItemFlags);
		m_ui->templatesListWidget->addItem(item);
		makeCopyFromMenu();
	}

	void ImageTemplateMatchingController::fillListWidgets()
	{
		m_ui->templatesListWidget->clear();
		if (algorithm())
			for (const auto& t : algorithm()->imageTemplates())
				addTemplateItem(new ImageTemplateItem(QString::fromStdString(t->name()), t.get()));
		// With an empty set there is no item 0, so the lookup gives null and the current row
		// becomes -1.
		setCurrentTemplateItem(0);
	}

	void ImageTemplateMatchingController::setCurrentTemplateItem(QListWidgetItem* item)
	{
		// A null item becomes row -1, which clears the current row.
		const int row = item ? m_ui->templatesListWidget->row(item) : -1;
		QtHelpers::callOn(this, [this, row]() { setCurrentTemplateItemInvokable(row); });
		// The menu leaves out the current row, so it is rebuilt after that row was set.
		QtHelpers::callOn(this, [this]() { makeCopyFromMenu(); });
		// With matching off, a new selection needs its own comparison to refresh the similarity.
		// With matching on this must not run: `compute` would report a best template, which leads
		// back to this method, and the two would keep calling each other.
		if (algorithm() && !algorithm()->isMatching())
			algorithm()->compute();
	}

	void ImageTemplateMatchingController::setCurrentTemplateItem(int row)
	{
		setCurrentTemplateItem(m_ui->templatesListWidget->item(row));
	}

	void ImageTemplateMatchingController::setCurrentTemplateItemInvokable(int row)
	{
		// The list reports a change only when the row differs, so frames that keep finding the
		// same template do not rebuild its regions and box.
		m_ui->templatesListWidget->setCurrentRow(row);
	}

	void ImageTemplateMatchingController::onCurrentTemplateChanged(QListWidgetItem* current)
	{
		m_ui->deleteTemplateButton->setEnabled(current != nullptr);
		// Copying needs a second template as its source, so one template alone leaves the button
		// disabled.
		m_ui->copyFromButton->setEnabled(m_ui->templatesListWidget->count() > 1);
		if (current)
		{
			// The algorithm must learn the selection before `setRegionsFromCurrentTemplate` below,
			// which reads it from there and not from the list.
			if (auto* item = dynamic_cast<ImageTemplateItem*>(current); item && algorithm())
				algorithm()->selectImageTemplate(item->imageTemplate());
			makeCopyFromMenu();
		}
		setRegionsFromCurrentTemplate();
		if (m_show)
			showSelectedInView(view2D());
	}

	void ImageTemplateMatchingController::onAddTemplate()
	{
		ImageTemplate* created = algorithm() ? algorithm()->addImageTemplate() : nullptr;
		if (!created)
			return;
		auto* item = new ImageTemplateItem(QString::fromStdString(created->name()), created);
		addTemplateItem(item);
		setCurrentTemplateItem(item);
	}

	void ImageTemplateMatchingController::onDeleteTemplate()
	{
		if (!algorithm())
			return;
		// Comparing the selection before and after the call shows whether a template went: if both
		// are the same, nothing was deleted and no item is removed.
		ImageTemplate* deleted = algorithm()->selectedImageTemplate();
		algorithm()->deleteSelectedImageTemplate();
		ImageTemplate* selection = algorithm()->selectedImageTemplate();
		QListWidget* list = m_ui->templatesListWidget;
		{
			// The item of the deleted template goes, whichever row is current; the list's own
			// choice of a new current row must not reach the algorithm.
			const QSignalBlocker blocker(list);
			if (deleted && deleted != selection)
				delete itemOf(deleted);
			// Row -1 makes the next selection count as a change. If A is deleted from A, B, C,
			// then B moves to row 0; were B already current, selecting it would report nothing and
			// the regions of A would stay on display.
			list->setCurrentRow(-1);
		}
		makeCopyFromMenu();
		if (QListWidgetItem* item = itemOf(selection))
			setCurrentTemplateItem(item);
		else
			onCurrentTemplateChanged(nullptr);
	}

	void ImageTemplateMatchingController::onClear()
	{
		// The algorithm is cleared first, because emptying the list runs
		// `onCurrentTemplateChanged`, which reads the selection back from the algorithm.
		if (algorithm())
			algorithm()->clearImageTemplates();
		m_ui->templatesListWidget->clear();
	}

	void ImageTemplateMatchingController::onTemplateItemChanged(QListWidgetItem* item)
	{
		if (!item || item != m_ui->templatesListWidget->currentItem())
			return;
		auto* templateItem = dynamic_cast<ImageTemplateItem*>(item);
		ImageTemplate* t = templateItem ? templateItem->imageTemplate() : nullptr;
		if (!t || !algorithm())
			return;
		const std::string text = item->text().toUtf8().toStdString();
		// Also ends the echo of the reset below. If "A" is renamed to a name the algorithm
		// refuses, `setText` restores "A" and triggers this slot again, which then finds equal
		// texts and stops.
		if (text == t->name())
			return;
		if (!algorithm()->renameSelectedImageTemplate(text))
			item->setText(QString::fromStdString(t->name()));
	}

	void ImageTemplateMatchingController::makeCopyFromMenu()
	{
		if (!m_copyFromMenu)
			return;
		m_copyFromMenu->clear();
		QListWidget* list = m_ui->templatesListWidget;
		for (int row = 0; row < list->count(); ++row)
		{
			if (row == list->currentRow())
				continue;
			QAction* action = m_copyFromMenu->addAction(list->item(row)->text());
			// The row is stored because an entry's position differs from it: with three templates
			// and row 1 current, the second entry carries row 2.
			action->setData(row);
		}
	}

	void ImageTemplateMatchingController::onCopyFromMenuTriggered(QAction* action)
	{
		if (!action || !algorithm())
			return;
		auto* item = dynamic_cast<ImageTemplateItem*>(m_ui->templatesListWidget->item(action->data().toInt()));
		if (!item)
			return;
		algorithm()->copyRegionsFrom(item->imageTemplate());
		setRegionsFromCurrentTemplate();
	}

	void ImageTemplateMatchingController::updateCurrentSimilarity(double sim)
	{
		m_ui->similarityLabel->setText(tr("Similarity: %1").arg(sim));
	}

	void ImageTemplateMatchingController::setAutoMatchCheckbox(bool b)
	{
		// After a click by the user the signal returns with the state the box already has, and
		// nothing is done.
		if (m_ui->autoMatchCheckBox->isChecked() != b)
			QtHelpers::setSilent(m_ui->autoMatchCheckBox, b);
	}

	// ---------------------------------------------------------------- regions

	void ImageTemplateMatchingController::setRegionsFromCurrentTemplate()
	{
		QListWidget* regions = m_ui->regionsListWidget;
		// Clearing a list with a current row reports row -1, which removes the old template's box;
		// row 0 further down then creates the box of the new one.
		regions->clear();
		ImageTemplate* selection = algorithm() ? algorithm()->selectedImageTemplate() : nullptr;
		m_ui->addRegionButton->setEnabled(selection != nullptr);
		if (!selection)
			return;
		for (const ImageTemplate::Region& region : selection->regions())
		{
			auto* item = new QListWidgetItem(QString::fromStdString(region.name));
			item->setFlags(kItemFlags);
			regions->addItem(item);
		}
		regions->setCurrentRow(0);
		regions->update();
	}

	void ImageTemplateMatchingController::onCurrentRegionChanged(int currentRow)
	{
		ImageTemplate* t = currentTemplate();
		if (t && t->image() && currentRow >= 0 && currentRow < static_cast<int>(t->regions().size()))
		{
			m_ui->deleteRegionButton->setEnabled(true);
			const ImageTemplate::Region& region = t->regions()[static_cast<std::size_t>(currentRow)];
			// A region stores two corners, while the box takes distances from the image borders.
			// In a 640 x 480 image, a region from (100, 50) to (300, 200) gives the lower offset
			// (100, 50) and the upper offset (340, 280).
			updateCroppingBox(t->image(), Eigen::Vector3i(region.lower.x(), region.lower.y(), 0),
							  Eigen::Vector3i(t->image()->width() - region.upper.x(), t->image()->height() - region.upper.y(), 0));
			return;
		}
		m_ui->deleteRegionButton->setEnabled(false);
		m_box.reset();
	}

	void ImageTemplateMatchingController::updateCroppingBox(const MemImage* image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
	{
		if (!image)
			return;
		// The previous image goes only after the box moved off it.
		std::unique_ptr<SharedImage> previous = std::move(m_boxImage);
		// The box works on its own copy of the image, so it does not depend on how long the
		// caller's image lives.
		m_boxImage = std::make_unique<SharedImage>(std::shared_ptr<Image>(image->clone()));
		const bool offsets = !lower.isZero() || !upper.isZero();
		// An existing box is moved only for non-zero offsets. Two zero offsets mean the whole
		// image, and for them a new box replaces the old one.
		if (offsets && m_box)
		{
			m_box->update(m_boxImage.get(), lower, upper);
			if (displayWidget())
				displayWidget()->update();
			return;
		}
		ImageView2D* view = view2D();
		// The deleter remembers the view the box is added to, so the box is later removed from
		// that view even if the display has changed. The assignment also destroys a previous box.
		m_box = std::unique_ptr<InteractiveCroppingBox, CroppingBoxDeleter>(
			new InteractiveCroppingBox(m_boxImage.get(), lower, upper), CroppingBoxDeleter{view});
		m_box->signalChanged.connect(static_cast<const SignalReceiver*>(this), [this] { onBoxChanged(); });
		if (view)
			view->addInteractiveObject(m_box.get());
		if (offsets)
			m_box->update(m_boxImage.get(), lower, upper);
		if (displayWidget())
			displayWidget()->update();
	}

	void ImageTemplateMatchingController::onBoxChanged()
	{
		if (!m_box || !m_boxImage || !algorithm())
			return;
		const auto [lower, upper] = m_box->cropOffsets(m_boxImage.get());
		m_box->update(m_boxImage.get(), lower, upper);
		const Eigen::Vector3i extent = m_boxImage->descriptor().dimensions();
		// Turns the upper offset back into a corner, the reverse of `onCurrentRegionChanged`:
		// width 640 minus offset 340 gives x = 300.
		algorithm()->setRegion(m_ui->regionsListWidget->currentRow(), lower, extent - upper);
	}

	void ImageTemplateMatchingController::onAddRegion()
	{
		ImageTemplate* t = currentTemplate();
		if (!t || !algorithm())
			return;
		const std::string name = algorithm()->addRegion();
		if (name.empty())
			return;
		{
			// Blocked so that selecting the new item does not place a box of its own; the call
			// below makes it once, over the whole image.
			const QSignalBlocker blocker(m_ui->regionsListWidget);
			auto* item = new QListWidgetItem(QString::fromStdString(name));
			item->setFlags(kItemFlags);
			m_ui->regionsListWidget->addItem(item);
			m_ui->regionsListWidget->setCurrentItem(item);
		}
		updateCroppingBox(t->image(), Eigen::Vector3i::Zero(), Eigen::Vector3i::Zero());
		m_ui->deleteRegionButton->setEnabled(true);
	}

	void ImageTemplateMatchingController::onDeleteRegion()
	{
		QListWidget* regions = m_ui->regionsListWidget;
		const int row = regions->currentRow();
		if (row < 0 || !algorithm())
			return;
		algorithm()->deleteRegion(row);
		{
			// The list's own choice of a current row while the item goes is not reported: the
			// row number may stay the same while the region it means changed.
			const QSignalBlocker blocker(regions);
			delete regions->item(row);
			regions->setCurrentRow(-1);
		}
		// After row -1 this always counts as a change, so the box moves to the region that is now
		// first. With no region left nothing would be reported, and the direct call removes the
		// box and disables the button.
		if (regions->count() > 0)
			regions->setCurrentRow(0);
		else
			onCurrentRegionChanged(-1);
	}

	void ImageTemplateMatchingController::onRegionItemChanged(QListWidgetItem* item)
	{
		QListWidget* regions = m_ui->regionsListWidget;
		if (!item || item != regions->currentItem() || !algorithm())
			return;
		algorithm()->renameRegion(regions->row(item), item->text().toUtf8().toStdString());
	}

	// ---------------------------------------------------------------- the 2D view

	void ImageTemplateMatchingController::onShowInView(bool show)
	{
		ImageView2D* view = view2D();
		if (!view)
			return;
		// The wish is kept even when nothing can be shown now, so later template or data changes
		// can act on it.
		m_show = show;
		const bool shown = m_shown && view->visibleData().contains(m_shown.get());
		if (!shown && show)
			showSelectedInView(view);
		if (shown && !show)
		{
			// Empties the view first; the stream's live image then takes its place. If the stream
			// is gone, the view stays empty.
			m_shown.reset();
			ImageStream* stream = algorithm() ? algorithm()->stream() : nullptr;
			if (stream)
			{
				StreamSharedImageSet display = ImageStreamCache::ref().image(stream);
				view->setVisibleData(DataList{display.imageSet});
			}
		}
	}

	void ImageTemplateMatchingController::showSelectedInView(ImageView2D* view)
	{
		if (!view)
			return;
		SharedImageSet* display = streamDisplaySet();
		const DataList& visible = view->visibleData();
		// Replaces only the stream's image or an earlier template image; any other data in the
		// view is left alone.
		if (!(display && visible.contains(display)) && !(m_shown && visible.contains(m_shown.get())))
			return;
		ImageTemplate* selection = algorithm() ? algorithm()->selectedImageTemplate() : nullptr;
		if (!selection || !selection->image())
		{
			m_shown.reset();
			return;
		}
		// Shows a copy, so the view does not depend on the template, which may be deleted while it
		// is on display.
		auto* set = new SharedImageSet(std::make_shared<SharedImage>(std::shared_ptr<Image>(selection->image()->clone())));
		set->setName(selection->name());
		m_shown = std::unique_ptr<SharedImageSet, ShowInViewImageDeleter>(set, ShowInViewImageDeleter{view});
		view->setVisibleData(DataList{set});
		const int row = m_ui->regionsListWidget->currentRow();
		if (row >= 0 && row < static_cast<int>(selection->regions().size()))
		{
			// Without a box, `updateCroppingBox` builds a new one and adds it to the view, now
			// that the template image is in place.
			m_box.reset();
			const MemImage* image = m_shown->mem(-1);
			const ImageTemplate::Region& region = selection->regions()[static_cast<std::size_t>(row)];
			if (image)
				updateCroppingBox(image, Eigen::Vector3i(region.lower.x(), region.lower.y(), 0),
								  Eigen::Vector3i(image->width() - region.upper.x(), image->height() - region.upper.y(), 0));
		}
	}

	void ImageTemplateMatchingController::onSelectedDataChanged(const DataList& selection)
	{
		SharedImageSet* display = streamDisplaySet();
		const bool selected = display && selection.contains(display);
		if (m_box)
		{
			GUI::View* boxView = m_box.get_deleter().view;
			if (!selected)
			{
				// The box is only taken out of the view and stays in `m_box`, so it comes back
				// with its offsets once the stream's image is selected again.
				if (boxView)
					boxView->removeInteractiveObject(m_box.get());
				return;
			}
			if (boxView)
				boxView->addInteractiveObject(m_box.get());
			onShowInView(m_show);
			return;
		}
		if (selected)
			onShowInView(m_show);
	}

	// ---------------------------------------------------------------- files

	void ImageTemplateMatchingController::onOpen()
	{
		const QString name = QtHelpers::getOpenFilename(this, "ImageTemplateMatchingController/open", tr("Open image template set..."),
														tr("Quellmar file (*.qlm)"));
		if (algorithm())
			algorithm()->load(Filesystem::Path(name.toUtf8().toStdString()));
		// Must follow the load directly, because until then the items still point to templates of
		// the previous set.
		fillListWidgets();
	}

	void ImageTemplateMatchingController::onSaveTo()
	{
		const QString name = QtHelpers::getSaveFilename(this, "ImageTemplateMatchingController/saveTo", tr("Save image template set to..."),
														tr("Quellmar file (*.qlm)"));
		if (algorithm())
			algorithm()->saveTo(Filesystem::Path(name.toUtf8().toStdString()));
	}

	void ImageTemplateMatchingController::onExport()
	{
		const std::string path = algorithm() ? algorithm()->saveToTemporary() : std::string();
		// An empty path means there is no file to open.
		if (path.empty())
			return;
		if (MainWindowBase* window = mainWindow())
			window->openFile(path, 0);
	}
}
