#pragma once

#include <QDoubleSpinBox>
#include <QStyle>
#include <QStyleOptionSpinBox>

#include <algorithm>

namespace Quellmar
{
	/// A spin box for unbounded values whose size hints are those of a box showing a number of
	/// about ten characters, not of the largest value it takes.
	class CompactDoubleSpinBox : public QDoubleSpinBox
	{
	public:
		using QDoubleSpinBox::QDoubleSpinBox;
		QSize sizeHint() const override { return compact(QDoubleSpinBox::sizeHint()); }
		QSize minimumSizeHint() const override { return compact(QDoubleSpinBox::minimumSizeHint()); }

	private:
		QSize compact(QSize hint) const
		{
			const QString sample = QStringLiteral("-0000.") + QString(decimals(), QLatin1Char('0')) + suffix();
			QStyleOptionSpinBox option;
			initStyleOption(&option);
			const QSize content(fontMetrics().horizontalAdvance(sample) + 4, hint.height());
			const QSize wanted = style()->sizeFromContents(QStyle::CT_SpinBox, &option, content, this);
			hint.setWidth(std::min(hint.width(), wanted.width()));
			return hint;
		}
	};
}
