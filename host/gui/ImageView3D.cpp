/*
 * Paints a world-space scene with QPainter alone. Each paint first fits a centre and a radius to
 * the scene; screen positions, depths and lengths are then derived from these two values together
 * with yaw, pitch and zoom. Volumes, data objects and view objects are painted in a fixed order,
 * and as there is no depth buffer, whatever is painted later covers what came before. Mouse and
 * wheel change the camera only through `setCamera`, which limits the values and requests the next
 * paint.
 */
#include "host/gui/ImageView3D.h"

#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/geometry/RenderMode3d.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ViewObject.h"
#include "host/image/DisplayOptions3d.h"
#include "host/image/MemImage.h"
#include "host/image/PixelType.h"
#include "host/image/SharedImage.h"
#include "host/image/SharedImageSet.h"

#include <Eigen/Geometry>

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Quellmar
{
	namespace
	{
		constexpr double kPi = 3.14159265358979323846;

		// Divides by the resulting w, so projective matrices work too, but the matrix must not map
		// the point to w = 0.
		Eigen::Vector3d transformPoint(const Eigen::Matrix4d& m, const Eigen::Vector3d& p)
		{
			return (m * p.homogeneous()).hnormalized();
		}

		/// World position of an image point given in millimetres from the image centre.
		struct VolumeFrame
		{
			Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
			Eigen::Vector3d half = Eigen::Vector3d::Zero();   ///< half extent in millimetres
			Eigen::Vector3d world(double x, double y, double z) const { return transformPoint(matrix, Eigen::Vector3d(x, y, z)); }
		};

		// `set.matrix(-1)` acts on the point first and `set.matrix()` second; swapping the factors
		// would misplace rotated volumes. Half extents are pixels times spacing over two: 200
		// pixels of 0.5 mm give 50 mm. A slice count of 0 is taken as 1.
		VolumeFrame volumeFrame(const SharedImageSet& set, const SharedImage& image)
		{
			VolumeFrame f;
			f.matrix = set.matrix() * set.matrix(-1);
			const ImageDescriptor d = image.descriptor();
			const Eigen::Vector3d spacing = image.spacing();
			f.half = 0.5 * Eigen::Vector3d(d.width * spacing.x(), d.height * spacing.y(), std::max(1, d.slices) * spacing.z());
			return f;
		}

		/// One middle slice of the image across `axis` (0: x, 1: y, 2: z) as grey levels mapped by
		/// window and level; the picture's x and y run along the two other axes in order.
		QImage middleSlice(const SharedImage& image, int axis, double window, double level)
		{
			// Has to come before the memory copy is fetched, as the pixels may so far exist only
			// on the GPU.
			image.syncMem();
			const std::shared_ptr<MemImage> mem = image.sharedMem();
			if (!mem || !mem->data())
				return QImage();
			const ImageDescriptor d = mem->descriptor();
			if (d.width <= 0 || d.height <= 0 || d.slices <= 0 || d.channels <= 0 || !PixelTypes::isKnown(d.pixelType))
				return QImage();
			const int dims[3] = {d.width, d.height, d.slices};
			// The two axes that remain, in ascending order: axis 0 gives (1, 2), axis 1 gives (0,
			// 2), axis 2 gives (0, 1). `paintVolumes` repeats this choice to place the corners, so
			// both must change together.
			const int u = axis == 0 ? 1 : 0;
			const int v = axis == 2 ? 1 : 2;
			const auto* data = static_cast<const unsigned char*>(mem->data());
			const auto indexOf = [&](int x, int y, int z) {
				// Widening z first makes the whole product a `std::size_t`, so large volumes do
				// not overflow int. The index is that of the pixel's first channel, the only one
				// drawn.
				return ((static_cast<std::size_t>(z) * d.height + y) * d.width + x) * d.channels;
			};
			double lo = 0;
			double hi = 255;
			// Bytes keep the fixed range 0 to 255. For other types the finite first-channel values
			// of the whole volume set the range, not just those of this slice, so the three slices
			// share one grey scale.
			if (d.pixelType != PixelTypes::UByte)
			{
				lo = std::numeric_limits<double>::infinity();
				hi = -lo;
				const std::size_t n = static_cast<std::size_t>(d.width) * d.height * d.slices * d.channels;
				for (std::size_t i = 0; i < n; i += static_cast<std::size_t>(d.channels))
				{
					const double value = PixelTypes::elementAsDouble(data, d.pixelType, i);
					if (std::isfinite(value))
					{
						lo = std::min(lo, value);
						hi = std::max(hi, value);
					}
				}
				// Reached when all values are equal or none is finite: a constant 7 gives the
				// range 7 to 8, no finite value gives 0 to 1.
				if (!(lo < hi))
				{
					lo = std::isfinite(lo) ? lo : 0;
					hi = lo + 1;
				}
			}
			const double range = hi - lo;
			const double w = std::max(window, 1e-6);
			// Example: values 0 to 1000 with window 0.5 and level 0.5 give the limits 250 and 750,
			// so 500 becomes grey 127, and values beyond the limits are clamped to black or white.
			const double wLo = lo + (level - w / 2) * range;
			const double wHi = lo + (level + w / 2) * range;
			QImage result(dims[u], dims[v], QImage::Format_Grayscale8);
			int p[3] = {0, 0, 0};
			// Integer division: index 2 of 5 slices, index 2 of 4, index 0 of a single one.
			p[axis] = dims[axis] / 2;
			for (int y = 0; y < dims[v]; ++y)
			{
				uchar* line = result.scanLine(y);
				for (int x = 0; x < dims[u]; ++x)
				{
					p[u] = x;
					p[v] = y;
					const double value = PixelTypes::elementAsDouble(data, d.pixelType, indexOf(p[0], p[1], p[2]));
					// Non-finite values become black; a NaN would pass through the clamp, and its
					// cast to `uchar` is undefined.
					const double g = std::isfinite(value) ? (value - wLo) * 255.0 / (wHi - wLo) : 0.0;
					line[x] = static_cast<uchar>(std::clamp(g, 0.0, 255.0));
				}
			}
			return result;
		}

		// Accepts both colour scales by looking at the largest component: above 1 the values count
		// as 0 to 255, otherwise as 0 to 1. (1, 0.5, 0) thus gives 255, 127, 0. The fourth
		// component is ignored.
		QColor vertexColorOf(const Eigen::Vector4f& c)
		{
			const float s = (c.head<3>().maxCoeff() > 1.0f) ? 1.0f : 255.0f;
			return QColor::fromRgb(std::clamp(int(c[0] * s), 0, 255), std::clamp(int(c[1] * s), 0, 255), std::clamp(int(c[2] * s), 0, 255));
		}
	}

	Geometry::AlignedBox ImageView3D::worldBounds(const Data& data)
	{
		const Geometry::AlignedBox local = data.bounds();
		Geometry::AlignedBox world;
		if (local.isEmpty())
			return world;
		const Eigen::Matrix4d m = data.matrix();
		// All eight corners are needed because a rotation can make any of them the outermost. The
		// bits of `corner` pick lower or upper per axis: 5 (binary 101) is upper x, lower y, upper
		// z.
		for (int corner = 0; corner < 8; ++corner)
		{
			const Eigen::Vector3d p((corner & 1) ? local.upper().x() : local.lower().x(), (corner & 2) ? local.upper().y() : local.lower().y(),
				(corner & 4) ? local.upper().z() : local.lower().z());
			world.extend(transformPoint(m, p));
		}
		return world;
	}

	ImageView3D::ImageView3D(QWidget* parent)
		: GUI::View(parent)
	{
	}

	ImageView3D::~ImageView3D() = default;

	// The view keeps ownership; the pointer goes stale once `setDisplayOptions` replaces or
	// removes the entry.
	DisplayOptions3d* ImageView3D::displayOptions(const Data* data) const
	{
		const auto it = m_viewOptions.find(data);
		return it == m_viewOptions.end() ? nullptr : it->second.get();
	}

	void ImageView3D::setDisplayOptions(const Data* data, std::unique_ptr<DisplayOptions3d> options)
	{
		if (options)
			m_viewOptions[data] = std::move(options);
		else
			m_viewOptions.erase(data);
		requestUpdate();
	}

	void ImageView3D::paintVolumes(QPainter& painter) const
	{
		for (const auto& [set, options] : m_glView.vr()->data())
		{
			// A volume without options is drawn opaque with its full value range.
			if (!set || (options && !options->visible.value()))
				continue;
			const SharedImage* image = set->get(-1);
			if (!image)
				continue;
			const VolumeFrame f = volumeFrame(*set, *image);
			const double window = options ? options->window.value() : 1.0;
			const double level = options ? options->level.value() : 0.5;
			painter.save();
			painter.setOpacity(options ? std::clamp(options->opacity.value(), 0.0, 1.0) : 1.0);
			// The slices are painted in axis order, not by depth, so where they overlap on screen
			// the z slice lies on top.
			for (int axis = 0; axis < 3; ++axis)
			{
				const QImage picture = middleSlice(*image, axis, window, level);
				if (picture.isNull())
					continue;
				const int u = axis == 0 ? 1 : 0;
				const int v = axis == 2 ? 1 : 2;
				const auto corner = [&](double su, double sv) {
					// The component along `axis` stays 0, which puts the slice through the
					// volume's centre.
					Eigen::Vector3d p = Eigen::Vector3d::Zero();
					p[u] = su * f.half[u];
					p[v] = sv * f.half[v];
					return project(f.world(p.x(), p.y(), p.z()));
				};
				const QPolygonF source(QRectF(0, 0, picture.width(), picture.height()));
				QPolygonF quad;
				// The corners run in the same order as those of `source` (top left, top right,
				// bottom right, bottom left); another order would mirror or twist the picture.
				quad << corner(-1, -1) << corner(1, -1) << corner(1, 1) << corner(-1, 1);
				QTransform t;
				// Fails when the four projected corners cannot be mapped to, for instance when the
				// slice is seen exactly edge-on; nothing of it would be visible then.
				if (!QTransform::quadToQuad(QPolygonF() << source[0] << source[1] << source[2] << source[3], quad, t))
					continue;
				painter.setTransform(t);
				painter.drawImage(QPointF(0, 0), picture);
				painter.resetTransform();
			}
			painter.restore();
		}
	}

	// A null pointer fails both casts and gives false.
	bool ImageView3D::canShow(const Data* data) const
	{
		return dynamic_cast<const Mesh*>(data) != nullptr || dynamic_cast<const PointCloud*>(data) != nullptr;
	}

	// The pitch stops short of 90 degrees so that the scene cannot tip over, and the zoom stays
	// positive, which `scale` and the wheel's multiplication rely on. The yaw may grow without
	// limit.
	void ImageView3D::setCamera(double yawDegrees, double pitchDegrees, double zoom)
	{
		m_yaw = yawDegrees;
		m_pitch = std::clamp(pitchDegrees, -89.0, 89.0);
		m_zoom = std::clamp(zoom, 0.05, 50.0);
		requestUpdate();
	}

	Geometry::AlignedBox ImageView3D::sceneBounds() const
	{
		Geometry::AlignedBox box;
		for (Data* d : visibleData())
			box.extend(worldBounds(*d));
		for (const GUI::ViewObject* object : objects())
			if (object && object->isVisible())
				box.extend(object->bounds());
		// The options are not looked at here, so hiding a volume leaves the framing as it is.
		for (const auto& entry : m_glView.vr()->data())
		{
			const SharedImage* image = entry.first ? entry.first->get(-1) : nullptr;
			if (!image)
				continue;
			const VolumeFrame f = volumeFrame(*entry.first, *image);
			for (int c = 0; c < 8; ++c)
				box.extend(f.world((c & 1) ? f.half.x() : -f.half.x(), (c & 2) ? f.half.y() : -f.half.y(), (c & 4) ? f.half.z() : -f.half.z()));
		}
		return box;
	}

	// Sets the centre and radius that `toCamera`, `scale` and `project` read, so it must run
	// before anything is projected. An empty scene gets radius 100 around the origin. A box from
	// the origin to (100, 0, 0) gives centre (50, 0, 0) and radius 50; the lower limit keeps
	// `scale` from dividing by zero when everything lies in the origin.
	void ImageView3D::updateFrame() const
	{
		Geometry::AlignedBox box = sceneBounds();
		if (box.isEmpty())
		{
			m_center = Eigen::Vector3d::Zero();
			m_radius = 100.0;
			return;
		}
		// The world axes are part of the picture: keeping the origin in view shows where things
		// are, and moving objects are seen to move instead of being followed by the camera.
		box.extend(Eigen::Vector3d::Zero());
		m_center = box.center();
		m_radius = std::max(0.5 * box.extent().norm(), 1e-6);
	}

	// Moves the scene centre to the origin, then turns by yaw about y and after that by pitch
	// about x. Positive z points away from the viewer.
	Eigen::Vector3d ImageView3D::toCamera(const Eigen::Vector3d& world) const
	{
		const Eigen::Matrix3d rotation = (Eigen::AngleAxisd(m_pitch * kPi / 180.0, Eigen::Vector3d::UnitX())
			* Eigen::AngleAxisd(m_yaw * kPi / 180.0, Eigen::Vector3d::UnitY()))
											 .toRotationMatrix();
		return rotation * (world - m_center);
	}

	// At zoom 1 the scene radius takes 45% of the shorter side: in an 800 x 600 view with radius
	// 50, one world unit is 5.4 pixels.
	double ImageView3D::scale() const { return 0.45 * std::min(width(), height()) / m_radius * m_zoom; }

	double ImageView3D::depth(const Eigen::Vector3d& world) const { return toCamera(world).z(); }

	QPointF ImageView3D::project(const Eigen::Vector3d& world) const
	{
		const Eigen::Vector3d c = toCamera(world);
		// The eye sits four radii in front of the centre; points behind it are pushed to the plane.
		const double eye = 4.0 * m_radius;
		// A point one radius nearer than the centre is enlarged by 4/3, one a radius farther
		// shrinks to 4/5. The lower limit keeps the divisor positive and the factor at 20 or less.
		const double perspective = eye / std::max(eye + c.z(), 0.05 * eye);
		const double s = scale() * perspective;
		// World y points up while view y points down, hence the minus sign.
		return QPointF(width() / 2.0 + c.x() * s, height() / 2.0 - c.y() * s);
	}

	void ImageView3D::paintView(QPainter& painter)
	{
		updateFrame();
		QLinearGradient background(0, 0, 0, height());
		background.setColorAt(0, QColor(52, 56, 66));
		background.setColorAt(1, QColor(16, 17, 20));
		painter.fillRect(rect(), background);

		// World axes at the origin.
		const double axisLength = 0.5 * m_radius;
		const std::pair<Eigen::Vector3d, QColor> axes[] = {{Eigen::Vector3d::UnitX(), QColor(220, 60, 60)},
			{Eigen::Vector3d::UnitY(), QColor(60, 200, 60)}, {Eigen::Vector3d::UnitZ(), QColor(70, 110, 240)}};
		for (const auto& axis : axes)
		{
			painter.setPen(QPen(axis.second, 1.5));
			painter.drawLine(project(Eigen::Vector3d::Zero()), project(axis.first * axisLength));
		}
		paintVolumes(painter);

		for (Data* d : visibleData())
		{
			if (const auto* mesh = dynamic_cast<const Mesh*>(d))
				paintMesh(painter, *mesh, d->matrix(), MeshStyle());
			else if (const auto* cloud = dynamic_cast<const PointCloud*>(d))
				paintPointCloud(painter, *cloud, d->matrix(), PointStyle());
		}

		// Objects come last and receive this view, so that they can use its projection and paint
		// methods with the frame set above.
		for (const GUI::ViewObject* object : objects())
			if (object && object->isVisible())
				object->paint(painter, *this);
	}

	// Collects the projected and shaded faces, sorts them by depth and then fills them, so nearer
	// faces cover farther ones within this mesh. Intersecting or very long triangles can still
	// overlap wrongly, because each has just one depth.
	void ImageView3D::paintMesh(QPainter& painter, const Mesh& mesh, const Eigen::Matrix4d& m, const MeshStyle& style) const
	{
		// A 3D view has no slice plane to intersect with.
		if (style.renderMode == Geometry::Intersection || style.renderMode < 0 || style.renderMode > 3)
			return;
		struct Face
		{
			QPolygonF polygon;
			double depth;
			QColor color;
		};
		const Eigen::Vector3d light = Eigen::Vector3d(0.3, 0.5, -1.0).normalized();
		const bool smooth = !style.flatShading && mesh.hasVertexNormals();
		// The inverse transpose keeps normals perpendicular to the surface under uneven scaling,
		// where the plain matrix would tilt them.
		const Eigen::Matrix3d normalMatrix = smooth ? Eigen::Matrix3d(m.topLeftCorner<3, 3>().inverse().transpose()) : Eigen::Matrix3d::Identity();
		std::vector<Face> faces;
		faces.reserve(mesh.faces().size());
		const auto& vertices = mesh.vertices();
		const bool colored = style.vertexColors && mesh.hasVertexColors();
		for (int f = 0; f < mesh.numberOfFaces(); ++f)
		{
			const Eigen::Vector3i idx = mesh.faceVertices(f);
			Eigen::Vector3d p[3];
			bool valid = true;
			for (int k = 0; k < 3; ++k)
			{
				if (idx[k] < 0 || idx[k] >= static_cast<int>(vertices.size()))
					valid = false;
				else
					p[k] = transformPoint(m, vertices[static_cast<std::size_t>(idx[k])]);
			}
			// A face with an index outside the vertex list is dropped as a whole.
			if (!valid)
				continue;
			QColor base = colored ? vertexColorOf(mesh.vertexColor(idx[0])) : style.color;
			if (style.lighting)
			{
				Eigen::Vector3d normal;
				if (smooth)
				{
					const Eigen::Vector3d sum = mesh.vertexNormal(idx[0]) + mesh.vertexNormal(idx[1]) + mesh.vertexNormal(idx[2]);
					// `toCamera` also shifts by the scene centre; subtracting the transformed
					// origin cancels that and leaves the pure rotation a direction needs.
					normal = toCamera(normalMatrix * sum) - toCamera(Eigen::Vector3d::Zero());
				}
				else
				{
					normal = toCamera(p[1]) - toCamera(p[0]);
					normal = normal.cross(toCamera(p[2]) - toCamera(p[0]));
				}
				const double n = normal.norm();
				// The absolute value lights both sides alike, so the winding of a triangle does
				// not matter. Brightness runs from 0.35 (edge-on to the light) to 1; a triangle
				// without area has no normal and gets 0.5.
				const double shade = n > 0 ? 0.35 + 0.65 * std::abs(normal.dot(light) / n) : 0.5;
				base = QColor::fromRgbF(base.redF() * shade, base.greenF() * shade, base.blueF() * shade);
			}
			Face face;
			face.polygon << project(p[0]) << project(p[1]) << project(p[2]);
			face.depth = (depth(p[0]) + depth(p[1]) + depth(p[2])) / 3.0;
			face.color = base;
			faces.push_back(std::move(face));
		}
		// Painter's algorithm: farthest first.
		std::sort(faces.begin(), faces.end(), [](const Face& a, const Face& b) { return a.depth > b.depth; });
		for (const Face& face : faces)
		{
			switch (style.renderMode)
			{
			case Geometry::Surface:
				painter.setPen(QPen(style.edgeColor.isValid() ? style.edgeColor : face.color.darker(140), 0.5));
				painter.setBrush(face.color);
				break;
			case Geometry::SurfaceAndWireframe:
				painter.setPen(QPen(style.edgeColor.isValid() ? style.edgeColor : face.color.darker(300), 1.0));
				painter.setBrush(face.color);
				break;
			// Edges only: without a fill, the far side of the mesh stays visible.
			default:
				painter.setPen(QPen(style.edgeColor.isValid() ? style.edgeColor : face.color, 1.0));
				painter.setBrush(Qt::NoBrush);
				break;
			}
			painter.drawPolygon(face.polygon);
		}
		painter.setBrush(Qt::NoBrush);
	}

	// Dots are drawn in stored order and keep their pixel size at any distance. Own colours apply
	// only if there is exactly one per point; they follow the same two scales as vertex colours.
	void ImageView3D::paintPointCloud(QPainter& painter, const PointCloud& cloud, const Eigen::Matrix4d& m, const PointStyle& style) const
	{
		const auto& points = cloud.points();
		const auto& colors = cloud.colors();
		const bool colored = style.pointColors && colors.size() == points.size();
		const double radius = std::max(style.diameter, 1.0) / 2.0;
		painter.setPen(Qt::NoPen);
		for (std::size_t i = 0; i < points.size(); ++i)
		{
			QColor c = style.color;
			if (colored)
			{
				const Eigen::Vector3d& rgb = colors[i];
				const double s = rgb.maxCoeff() > 1.0 ? 1.0 : 255.0;
				c = QColor(std::clamp(int(rgb[0] * s), 0, 255), std::clamp(int(rgb[1] * s), 0, 255), std::clamp(int(rgb[2] * s), 0, 255));
			}
			painter.setBrush(c);
			painter.drawEllipse(project(transformPoint(m, points[i])), radius, radius);
		}
		painter.setBrush(Qt::NoBrush);
	}

	void ImageView3D::mousePressEvent(QMouseEvent* event) { m_lastMouse = event->localPos(); }

	// Half a degree per pixel: dragging 100 pixels to the right adds 50 degrees of yaw. Storing
	// the position each time makes the next delta relative to this event.
	void ImageView3D::mouseMoveEvent(QMouseEvent* event)
	{
		if (!(event->buttons() & Qt::LeftButton))
			return;
		const QPointF delta = event->localPos() - m_lastMouse;
		m_lastMouse = event->localPos();
		setCamera(m_yaw + delta.x() * 0.5, m_pitch + delta.y() * 0.5, m_zoom);
	}

	void ImageView3D::wheelEvent(QWheelEvent* event)
	{
		// A usual wheel notch is 120 units. Each notch multiplies the zoom by 1.15, so one back
		// undoes one forward unless a limit was hit.
		const double steps = event->angleDelta().y() / 120.0;
		setCamera(m_yaw, m_pitch, m_zoom * std::pow(1.15, steps));
	}
}
