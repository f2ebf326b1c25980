/*
 * Turns icon names into pixmaps, either loaded from a path or painted by a table of small drawing
 * functions. Requests from icon and row go through pixmap, which checks a cache keyed by name and
 * size, then loads or draws, and stores the result. The cache is a static container without a
 * lock, so callers have to stay on one thread. Names that give no picture yield null pixmaps,
 * which icon and row leave out.
 */
#include "host/gui/DataIcons.h"

#include <QFont>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <functional>
#include <map>
#include <vector>

namespace Quellmar::GUI
{
	namespace
	{
		// Every icon is drawn on a 32 x 32 canvas and scaled by the painter.
		using Drawing = std::function<void(QPainter&)>;

		// Points right: the left edge of the box is the base and the middle of its right edge the
		// tip. It changes the painter's pen and brush and does not restore them.
		void playTriangle(QPainter& p, const QRectF& box, const QColor& colour)
		{
			QPolygonF triangle;
			triangle << box.topLeft() << QPointF(box.right(), box.center().y()) << box.bottomLeft();
			p.setPen(Qt::NoPen);
			p.setBrush(colour);
			p.drawPolygon(triangle);
		}

		void badge(QPainter& p, const QColor& colour, const QString& text)
		{
			p.setPen(QPen(colour.darker(140), 1.5));
			p.setBrush(colour);
			p.drawRoundedRect(QRectF(1, 4, 30, 24), 6, 6);
			QFont font;
			// Three letters such as "LAB" need the smaller 11 pixel font to fit the 30 units of
			// width; "CT" gets 14.
			font.setPixelSize(text.size() > 2 ? 11 : 14);
			font.setBold(true);
			p.setFont(font);
			p.setPen(Qt::white);
			p.drawText(QRectF(1, 4, 30, 24), Qt::AlignCenter, text);
		}

		const std::map<std::string, Drawing>& drawings()
		{
			// Built at the first call and kept. The key is the exact file name, so a different
			// spelling or letter case finds nothing.
			static const std::map<std::string, Drawing> table = {
				{"IconImageStream.png",
					[](QPainter& p) {
						// A frame of film with a picture and the "live" triangle.
						p.setPen(QPen(QColor(30, 60, 120), 2));
						p.setBrush(QColor(70, 130, 200));
						p.drawRoundedRect(QRectF(2, 5, 28, 22), 3, 3);
						p.setPen(Qt::NoPen);
						p.setBrush(QColor(230, 240, 255));
						QPolygonF hill;
						hill << QPointF(5, 24) << QPointF(12, 13) << QPointF(17, 19) << QPointF(21, 15) << QPointF(27, 24);
						p.drawPolygon(hill);
						p.setBrush(QColor(255, 220, 90));
						p.drawEllipse(QPointF(23, 10), 2.5, 2.5);
					}},
				{"IconVolumeStream.png",
					[](QPainter& p) {
						// A cube.
						p.setPen(QPen(QColor(60, 30, 110), 2));
						p.setBrush(QColor(150, 110, 210));
						QPolygonF front;
						front << QPointF(4, 11) << QPointF(20, 11) << QPointF(20, 28) << QPointF(4, 28);
						QPolygonF top;
						top << QPointF(4, 11) << QPointF(12, 4) << QPointF(28, 4) << QPointF(20, 11);
						QPolygonF side;
						side << QPointF(20, 11) << QPointF(28, 4) << QPointF(28, 21) << QPointF(20, 28);
						// The front uses the middle tone; the lighter top and darker side that
						// follow give the cube its depth. The pen stays the same, so the shared
						// edges match.
						p.drawPolygon(front);
						p.setBrush(QColor(190, 160, 235));
						p.drawPolygon(top);
						p.setBrush(QColor(120, 85, 180));
						p.drawPolygon(side);
					}},
				{"IconTrackingStream.png",
					[](QPainter& p) {
						// Cross-hairs over a target.
						p.setPen(QPen(QColor(20, 120, 60), 2.5));
						p.setBrush(Qt::NoBrush);
						p.drawEllipse(QPointF(16, 16), 10, 10);
						p.drawEllipse(QPointF(16, 16), 4, 4);
						p.drawLine(QPointF(16, 1), QPointF(16, 10));
						p.drawLine(QPointF(16, 22), QPointF(16, 31));
						p.drawLine(QPointF(1, 16), QPointF(10, 16));
						p.drawLine(QPointF(22, 16), QPointF(31, 16));
					}},
				{"IconPolyDataStream.png",
					[](QPainter& p) {
						// A small triangle mesh.
						const QPointF a(4, 27), b(16, 27), c(28, 27), d(10, 15), e(22, 15), f(16, 4);
						p.setPen(QPen(QColor(150, 70, 10), 1.5));
						p.setBrush(QColor(240, 150, 60));
						// Corners a, b, c form the bottom row, d and e the middle, f the top. The
						// third triangle, d-b-e, stands on its tip and fills the gap between the
						// first two.
						const std::vector<QVector<QPointF>> triangles = {{a, b, d}, {b, c, e}, {d, b, e}, {d, e, f}};
						for (const auto& triangle : triangles)
							p.drawPolygon(QPolygonF(triangle));
					}},
				{"AttributeStreamClosed.png",
					[](QPainter& p) {
						p.setPen(QPen(QColor(70, 70, 70), 2));
						p.setBrush(QColor(160, 160, 160));
						p.drawRoundedRect(QRectF(6, 6, 20, 20), 3, 3);
					}},
				{"AttributeStreamOpen.png",
					[](QPainter& p) {
						p.setPen(QPen(QColor(30, 90, 170), 3));
						p.setBrush(Qt::NoBrush);
						p.drawEllipse(QPointF(16, 16), 10, 10);
					}},
				{"AttributeStreamRunning.png",
					[](QPainter& p) {
						p.setPen(QPen(QColor(20, 110, 40), 2));
						p.setBrush(QColor(60, 180, 80));
						p.drawEllipse(QPointF(16, 16), 14, 14);
						playTriangle(p, QRectF(12, 9, 11, 14), Qt::white);
					}},
				{"AttributeStreamPaused.png",
					[](QPainter& p) {
						p.setPen(Qt::NoPen);
						p.setBrush(QColor(230, 150, 30));
						p.drawRoundedRect(QRectF(8, 6, 6, 20), 1.5, 1.5);
						p.drawRoundedRect(QRectF(18, 6, 6, 20), 1.5, 1.5);
					}},
				{"AttributeStreamTransition.png",
					[](QPainter& p) {
						// An hourglass.
						p.setPen(QPen(QColor(140, 110, 10), 2));
						p.setBrush(QColor(245, 210, 60));
						QPolygonF glass;
						// The outline passes through (16, 16) twice, which pinches it into two
						// triangles that meet at their tips.
						glass << QPointF(8, 4) << QPointF(24, 4) << QPointF(16, 16) << QPointF(24, 28) << QPointF(8, 28) << QPointF(16, 16);
						p.drawPolygon(glass);
					}},
				{"AttributeModalityXR.png", [](QPainter& p) { badge(p, QColor(90, 90, 110), "XR"); }},
				{"AttributeModalityCT.png", [](QPainter& p) { badge(p, QColor(40, 110, 170), "CT"); }},
				{"AttributeModalityMR.png", [](QPainter& p) { badge(p, QColor(120, 60, 160), "MR"); }},
				{"AttributeModalityUS.png", [](QPainter& p) { badge(p, QColor(20, 140, 140), "US"); }},
				{"AttributeModalityNM.png", [](QPainter& p) { badge(p, QColor(190, 120, 20), "NM"); }},
				{"AttributeModalityLAB.png", [](QPainter& p) { badge(p, QColor(180, 50, 80), "LAB"); }},
				{"AttributeModalityDIS.png", [](QPainter& p) { badge(p, QColor(60, 130, 60), "DIS"); }},
			};
			return table;
		}

		// The map above iterates in alphabetical order, so the documented order is kept in a list
		// of its own. A new icon needs an entry in both: the table makes it drawable, this list
		// makes builtInNames report it.
		const std::vector<std::string> kBuiltInOrder = {"IconImageStream.png", "IconVolumeStream.png", "IconTrackingStream.png",
			"IconPolyDataStream.png", "AttributeStreamClosed.png", "AttributeStreamOpen.png", "AttributeStreamRunning.png",
			"AttributeStreamPaused.png", "AttributeStreamTransition.png", "AttributeModalityXR.png", "AttributeModalityCT.png",
			"AttributeModalityMR.png", "AttributeModalityUS.png", "AttributeModalityNM.png", "AttributeModalityLAB.png",
			"AttributeModalityDIS.png"};

		QPixmap draw(const Drawing& drawing, int size)
		{
			QPixmap pixmap(size, size);
			// A new pixmap has undefined content; without this fill the area around the drawing
			// would show it.
			pixmap.fill(Qt::transparent);
			QPainter painter(&pixmap);
			painter.setRenderHint(QPainter::Antialiasing);
			painter.setRenderHint(QPainter::TextAntialiasing);
			// Dividing by 32.0 keeps the fraction: size 16 gives a scale of 0.5, where integer
			// division would give 0.
			painter.scale(size / 32.0, size / 32.0);
			drawing(painter);
			return pixmap;
		}

		// Only a leading ":/" or "/" marks a path. Other names, a relative path included, are
		// looked up in the table of drawings.
		bool isPath(const std::string& name) { return name.rfind(":/", 0) == 0 || name.rfind("/", 0) == 0; }
	}

	QPixmap DataIcons::pixmap(const std::string& name, int size)
	{
		// Pixmaps need a running QGuiApplication. This exit comes before the cache, so a call made
		// too early does not leave a null result behind for later ones.
		if (name.empty() || size <= 0 || !qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
			return QPixmap();
		static QHash<QString, QPixmap> cache;
		// The size is part of the key, as in "IconVolumeStream.png@16", because each size is
		// rendered separately.
		const QString key = QString::fromStdString(name) + '@' + QString::number(size);
		const auto found = cache.constFind(key);
		if (found != cache.constEnd())
			return *found;
		QPixmap result;
		if (isPath(name))
		{
			QPixmap loaded(QString::fromStdString(name));
			// The aspect ratio is kept, so the result can be smaller than the square asked for: a
			// 64 x 32 image at size 16 becomes 16 x 8.
			if (!loaded.isNull())
				result = loaded.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
		}
		else
		{
			const auto it = drawings().find(name);
			if (it != drawings().end())
				result = draw(it->second, size);
		}
		// Null results are stored too. An unknown name is therefore searched once per size, and a
		// file that appears after a failed load is not noticed until the program restarts.
		cache.insert(key, result);
		return result;
	}

	QIcon DataIcons::icon(const std::string& name)
	{
		QIcon result;
		// Both sizes are supplied so that Qt can pick the closer one. If neither exists, the icon
		// stays null, which callers can test.
		for (int size : {16, 32})
		{
			const QPixmap p = pixmap(name, size);
			if (!p.isNull())
				result.addPixmap(p);
		}
		return result;
	}

	std::vector<std::string> DataIcons::builtInNames() { return kBuiltInOrder; }

	QPixmap DataIcons::row(const std::vector<std::string>& names, int size)
	{
		std::vector<QPixmap> parts;
		for (const auto& name : names)
		{
			QPixmap p = pixmap(name, size);
			if (!p.isNull())
				parts.push_back(p);
		}
		if (parts.empty())
			return QPixmap();
		const int gap = 2;
		// Each icon takes its size plus the gap, less the gap after the last: three icons at size
		// 16 need 3 * 18 - 2 = 52 pixels and start at 0, 18 and 36.
		QPixmap result(static_cast<int>(parts.size()) * (size + gap) - gap, size);
		result.fill(Qt::transparent);
		QPainter painter(&result);
		int x = 0;
		for (const QPixmap& p : parts)
		{
			painter.drawPixmap(x, 0, p);
			x += size + gap;
		}
		return result;
	}
}
