/*
 * Shows a 4x4 matrix in sixteen number fields and keeps the full-precision values in m_matrix, of
 * which the fields are only a rounded view. A field edit goes through onCellEdited(), which
 * replaces that one entry; the Identity, Invert and Paste buttons go through userSets(), which
 * replaces the whole matrix. Both paths update m_matrix before they emit matrixChanged.
 * setMatrix() refreshes the fields silently, so a listener may call it from its slot without
 * starting a loop.
 */
#include "host/gui/TransformationMatrixWidget.h"

#include "host/core/Log.h"
#include "host/gui/CompactDoubleSpinBox.h"

#include <Eigen/LU>

#include <QApplication>
#include <QClipboard>
#include <QDoubleSpinBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <cmath>

namespace Quellmar
{
	namespace
	{
		const char* const kTransformationMatrixWidgetCategory = "TransformationMatrixWidget";
		constexpr double g_limit = 1e6;

		bool allFinite(const Eigen::Matrix4d& matrix)
		{
			// The index runs row by row whatever Eigen's storage order is: i = 7 is row 1, column
			// 3. The same mapping is used for m_cells.
			for (int i = 0; i < 16; ++i)
				if (!std::isfinite(matrix(i / 4, i % 4)))
					return false;
			return true;
		}
	}

	TransformationMatrixWidget::TransformationMatrixWidget(const Eigen::Matrix4d& matrix, QWidget* parent, int convention,
		const QString& fromFrame, const QString& toFrame, int typeFlags, int optionFlags)
		: QWidget(parent)
		, m_matrix(allFinite(matrix) ? matrix : Eigen::Matrix4d::Identity())
		, m_convention(convention)
		, m_from(fromFrame)
		, m_to(toFrame)
		, m_typeFlags(typeFlags)
		, m_optionFlags(optionFlags)
	{
		if (!allFinite(matrix))
			QLM_LOG_ERROR(kTransformationMatrixWidgetCategory, "Matrix with entries that are not finite numbers refused; showing the identity");
		setObjectName("TransformationMatrixWidget");
		auto* layout = new QVBoxLayout(this);
		layout->setContentsMargins(0, 0, 0, 0);

		m_caption = new QLabel(this);
		m_caption->setObjectName("caption");
		// One frame name is enough for a caption; with neither, or with a plain matrix, the text
		// stays empty and the label is hidden.
		if (m_convention == FromTo && (!m_from.isEmpty() || !m_to.isEmpty()))
			m_caption->setText(tr("%1 \u2192 %2").arg(m_from, m_to));
		m_caption->setVisible(!m_caption->text().isEmpty());
		layout->addWidget(m_caption);

		auto* grid = new QGridLayout();
		grid->setSpacing(2);
		const bool readOnly = (m_optionFlags & ReadOnly) != 0;
		for (int row = 0; row < 4; ++row)
			for (int column = 0; column < 4; ++column)
			{
				// As wide as a value of a few digits, not as the largest it takes: four fit a panel.
				auto* box = new CompactDoubleSpinBox(this);
				box->setObjectName(QString("cell%1%2").arg(row).arg(column));
				box->setDecimals(4);
				box->setRange(-g_limit, g_limit);
				// The last column holds the translation and steps by whole units, the other
				// columns by hundredths.
				box->setSingleStep(column == 3 ? 1.0 : 0.01);
				box->setButtonSymbols(QAbstractSpinBox::NoButtons);
				box->setAlignment(Qt::AlignRight);
				// Without keyboard tracking the field reports a typed number once, on Enter or
				// when it loses focus. Typing 125 gives one matrixChanged rather than one each for
				// 1, 12 and 125.
				box->setKeyboardTracking(false);
				bool editable = false;
				// The bottom row fails the first test and stays read-only under all flags. Cell
				// (1, 3) needs EditTranslation, cell (1, 2) needs EditRotation.
				if (row < 3 && !readOnly)
					editable = column < 3 ? (m_typeFlags & EditRotation) != 0 : (m_typeFlags & EditTranslation) != 0;
				box->setReadOnly(!editable);
				box->setEnabled(true);
				m_cells[static_cast<std::size_t>(row * 4 + column)] = box;
				grid->addWidget(box, row, column);
				connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
					[this, row, column](double value) { onCellEdited(row, column, value); });
			}
		layout->addLayout(grid);

		if (m_optionFlags & (IdentityButton | InvertButton | CopyPasteButtons))
		{
			auto* buttons = new QHBoxLayout();
			if (m_optionFlags & IdentityButton)
			{
				m_identity = new QPushButton(tr("Identity"), this);
				m_identity->setObjectName("identityButton");
				connect(m_identity, &QPushButton::clicked, this, [this]() { userSets(Eigen::Matrix4d::Identity()); });
				buttons->addWidget(m_identity);
			}
			if (m_optionFlags & InvertButton)
			{
				m_invert = new QPushButton(tr("Invert"), this);
				m_invert->setObjectName("invertButton");
				connect(m_invert, &QPushButton::clicked, this, [this]() {
					Eigen::Matrix4d inverse;
					bool invertible = false;
					m_matrix.computeInverseWithCheck(inverse, invertible);
					// For a determinant too close to zero Eigen reports the matrix as not
					// invertible, and `inverse` must not be used. The finite test also refuses an
					// inverse whose entries overflowed. In both cases the current matrix stays and
					// nothing is emitted.
					if (!invertible || !allFinite(inverse))
					{
						QLM_LOG_ERROR(kTransformationMatrixWidgetCategory, "The matrix cannot be inverted");
						return;
					}
					userSets(inverse);
				});
				buttons->addWidget(m_invert);
			}
			if (m_optionFlags & CopyPasteButtons)
			{
				m_copy = new QPushButton(tr("Copy"), this);
				m_copy->setObjectName("copyButton");
				connect(m_copy, &QPushButton::clicked, this, [this]() {
					// The text comes from m_matrix, not from the fields, so the copy keeps the
					// digits that four decimals hide.
					if (QClipboard* clipboard = QApplication::clipboard())
						clipboard->setText(toText(m_matrix));
				});
				buttons->addWidget(m_copy);
				m_paste = new QPushButton(tr("Paste"), this);
				m_paste->setObjectName("pasteButton");
				connect(m_paste, &QPushButton::clicked, this, [this]() {
					QClipboard* clipboard = QApplication::clipboard();
					Eigen::Matrix4d pasted;
					if (!clipboard || !fromText(clipboard->text(), pasted))
					{
						QLM_LOG_ERROR(kTransformationMatrixWidgetCategory, "The clipboard holds no matrix of 16 finite numbers");
						return;
					}
					userSets(pasted);
				});
				buttons->addWidget(m_paste);
			}
			buttons->addStretch(1);
			layout->addLayout(buttons);
		}
		showMatrix();
	}

	TransformationMatrixWidget::~TransformationMatrixWidget() = default;

	bool TransformationMatrixWidget::setMatrix(const Eigen::Matrix4d& matrix)
	{
		if (!allFinite(matrix))
		{
			QLM_LOG_ERROR(kTransformationMatrixWidgetCategory, "Matrix with entries that are not finite numbers refused");
			return false;
		}
		m_matrix = matrix;
		showMatrix();
		return true;
	}

	QDoubleSpinBox* TransformationMatrixWidget::cell(int row, int column) const
	{
		if (row < 0 || row > 3 || column < 0 || column > 3)
			return nullptr;
		return m_cells[static_cast<std::size_t>(row * 4 + column)];
	}

	QString TransformationMatrixWidget::toText(const Eigen::Matrix4d& matrix)
	{
		QStringList parts;
		// Seventeen significant digits are enough for a double to survive the way to text and back
		// through fromText() unchanged.
		for (int row = 0; row < 4; ++row)
			for (int column = 0; column < 4; ++column)
				parts << QString::number(matrix(row, column), 'g', 17);
		return parts.join(' ');
	}

	bool TransformationMatrixWidget::fromText(const QString& text, Eigen::Matrix4d& matrix)
	{
		const QStringList parts = text.split(QRegularExpression("[\\s,;]+"), Qt::SkipEmptyParts);
		if (parts.size() != 16)
			return false;
		Eigen::Matrix4d read;
		for (int i = 0; i < 16; ++i)
		{
			bool ok = false;
			const double value = parts[i].toDouble(&ok);
			if (!ok || !std::isfinite(value))
				return false;
			read(i / 4, i % 4) = value;
		}
		matrix = read;
		return true;
	}

	void TransformationMatrixWidget::showMatrix()
	{
		m_showing = true;
		for (int i = 0; i < 16; ++i)
		{
			QDoubleSpinBox* box = m_cells[static_cast<std::size_t>(i)];
			// setValue rounds to the field's decimals. If its signal got through, onCellEdited()
			// would write 0.1235 back over an exact 0.123456; m_showing guards against the same
			// thing.
			const QSignalBlocker blocker(box);
			box->setValue(m_matrix(i / 4, i % 4));
		}
		m_showing = false;
	}

	void TransformationMatrixWidget::onCellEdited(int row, int column, double value)
	{
		if (m_showing || row > 2)
			return;
		// A value equal to the stored entry is no change, so listeners hear nothing.
		if (m_matrix(row, column) == value)
			return;
		m_matrix(row, column) = value;
		emit matrixChanged(m_matrix);
	}

	// Expects finite entries, which the buttons' handlers ensure. It emits even when the matrix is
	// the same as before, as when Identity is pressed twice.
	void TransformationMatrixWidget::userSets(const Eigen::Matrix4d& matrix)
	{
		m_matrix = matrix;
		showMatrix();
		emit matrixChanged(m_matrix);
	}
}
