/*
 * Draws meshes and point clouds into real views and judges the result by the colour of single
 * pixels. The helpers build a known triangle and a view facing it, project a world position into
 * the picture, and tell a drawn colour from the background. The drawing objects refer to geometry
 * they do not own, so edits to the geometry show in the next picture, and the tests detach it
 * before destroying it. They also take the objects out of the view, which outlives them.
 */
#include "host/geometry/Mesh.h"
#include "host/geometry/PointCloud.h"
#include "host/gui/GlMesh.h"
#include "host/gui/GlPointCloud.h"
#include "host/gui/GlView.h"
#include "host/gui/ImageView2D.h"
#include "host/gui/ImageView3D.h"

#include "support/GuiTestApp.h"

#include <QColor>
#include <QImage>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

using namespace Quellmar;

namespace GlObjectTests
{
	/// A large triangle in the z = 0 plane; its centroid is (20, 20, 0).
	std::unique_ptr<Mesh> triangle()
	{
		auto mesh = std::make_unique<Mesh>("triangle");
		mesh->addVertex(Eigen::Vector3d(0, 0, 0));
		mesh->addVertex(Eigen::Vector3d(60, 0, 0));
		mesh->addVertex(Eigen::Vector3d(0, 60, 0));
		mesh->addTriangle(0, 1, 2);
		return mesh;
	}

	// Renders the view afresh on each call, so it sees changes made since the last one. The
	// position is projected after the rendering, with the camera that picture used.
	QColor pixelAt(ImageView3D& view, const Eigen::Vector3d& world)
	{
		const QImage picture = view.grab().toImage();
		return picture.pixelColor(view.project(world).toPoint());
	}

	// Compares channel by channel; the default tolerance absorbs small rounding differences in
	// rendering.
	bool near(const QColor& c, int r, int g, int b, int tolerance = 6)
	{
		return std::abs(c.red() - r) <= tolerance && std::abs(c.green() - g) <= tolerance && std::abs(c.blue() - b) <= tolerance;
	}

	/// The view's dark grey background (a vertical gradient), not a drawn colour.
	bool isBackground(const QColor& c) { return c.value() < 90 && c.hsvSaturation() < 90; }

	/// A view looking straight at the z = 0 plane, with the objects to draw.
	std::unique_ptr<ImageView3D> frontView()
	{
		auto view = std::make_unique<ImageView3D>();
		view->resize(400, 400);
		view->setCamera(0.0, 0.0);
		return view;
	}
}

using namespace GlObjectTests;

TEST(GlMeshGui, DrawsItsMeshInTheViewsObjectsWithItsOwnColorAndMode)
{
	Quellmar::Test::guiApp();
	auto view = frontView();
	auto mesh = triangle();
	// Declared after the view, hence destroyed before it; that is why the test has to end by
	// removing it from the view.
	GlMesh glMesh;
	EXPECT_TRUE(glMesh.isVisible());
	EXPECT_EQ(glMesh.mesh(), nullptr);
	EXPECT_TRUE(glMesh.bounds().isEmpty());
	view->volumeView().addObject(&glMesh);
	const Eigen::Vector3d centroid(20, 20, 0);
	EXPECT_TRUE(isBackground(pixelAt(*view, centroid)));

	// Without a mesh nothing is drawn; with one, the camera fits it.
	glMesh.setMesh(mesh.get());
	EXPECT_FALSE(glMesh.bounds().isEmpty());
	EXPECT_NEAR(glMesh.bounds().upper().x(), 60.0, 1e-9);
	// Without lighting the pixel carries the plain object colour, so it can be compared almost
	// exactly.
	glMesh.setLighting(false, false);
	glMesh.setColor(Eigen::Vector3d(0.0, 1.0, 0.0));
	EXPECT_TRUE(near(pixelAt(*view, centroid), 0, 255, 0)) << pixelAt(*view, centroid).name().toStdString();

	// The mesh's matrix places it.
	Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
	// Element (0, 3) is the x translation, so the lower bound moves from 0 to 100 and the centroid
	// to (120, 20, 0).
	shifted(0, 3) = 100.0;
	mesh->setMatrix(shifted);
	EXPECT_NEAR(glMesh.bounds().lower().x(), 100.0, 1e-9);
	EXPECT_TRUE(near(pixelAt(*view, centroid + Eigen::Vector3d(100, 0, 0)), 0, 255, 0));
	mesh->setMatrix(Eigen::Matrix4d::Identity());

	// Colours above 1 are clamped; lighting shades the plain colour.
	glMesh.setColor(Eigen::Vector3d(255.0, 0.0, 0.0));
	// A component of 255 counts as 1, giving full red.
	EXPECT_TRUE(near(pixelAt(*view, centroid), 255, 0, 0));
	glMesh.setLighting(true, true);
	const QColor lit = pixelAt(*view, centroid);
	// The exact shade depends on the light, so only a range is checked. Shading scales the colour,
	// which is why green stays at 0.
	EXPECT_GT(lit.red(), 60);
	EXPECT_LT(lit.red(), 255);
	EXPECT_EQ(lit.green(), 0);
	glMesh.setLighting(false, true);

	// Wireframe leaves the inside empty; intersection draws nothing in a 3D view.
	glMesh.setRenderMode(GlMesh::RenderMode3d::Wireframe);
	EXPECT_EQ(glMesh.renderMode(), Geometry::Wireframe);
	EXPECT_TRUE(isBackground(pixelAt(*view, centroid))) << pixelAt(*view, centroid).name().toStdString();
	glMesh.setRenderMode(GlMesh::RenderMode3d::SurfaceAndWireframe);
	EXPECT_TRUE(near(pixelAt(*view, centroid), 255, 0, 0));
	glMesh.setRenderMode(GlMesh::RenderMode3d::Intersection);
	EXPECT_TRUE(isBackground(pixelAt(*view, centroid))) << pixelAt(*view, centroid).name().toStdString();
	// A value outside the enumeration leaves the mode at Intersection.
	glMesh.setRenderMode(static_cast<GlMesh::RenderMode3d>(7));
	EXPECT_EQ(glMesh.renderMode(), Geometry::Intersection);
	glMesh.setRenderMode(GlMesh::RenderMode3d::Surface);

	// Vertex colours win over the object's colour.
	mesh->setVertexColor(0, Eigen::Vector3f(0.0f, 0.0f, 1.0f), 1.0f);
	mesh->setVertexColor(1, Eigen::Vector3f(0.0f, 0.0f, 1.0f), 1.0f);
	mesh->setVertexColor(2, Eigen::Vector3f(0.0f, 0.0f, 1.0f), 1.0f);
	EXPECT_TRUE(near(pixelAt(*view, centroid), 0, 0, 255));
	mesh->removeVertexColors();

	// The custom edge colour is used only while switched on.
	glMesh.setRenderMode(GlMesh::RenderMode3d::Wireframe);
	glMesh.setWireframeColor(Eigen::Vector4f(1.0f, 1.0f, 1.0f, 1.0f));
	// A custom colour has just been set, but with the switch off the edge must still show the
	// object's red.
	glMesh.setCustomWireframeColor(false);
	// (30, 0, 0) is the middle of the edge between the first two vertices. A thin line may cover
	// its pixel only partly, so the edge checks use loose limits.
	const QPointF edge = view->project(Eigen::Vector3d(30, 0, 0));
	const QColor plainEdge = view->grab().toImage().pixelColor(edge.toPoint());
	EXPECT_GT(plainEdge.red(), plainEdge.green() + 40) << plainEdge.name().toStdString();
	glMesh.setCustomWireframeColor(true);
	const QColor whiteEdge = view->grab().toImage().pixelColor(edge.toPoint());
	// The object's red has no green in it, so a high green value must come from the white edge
	// colour.
	EXPECT_GT(whiteEdge.green(), 120) << whiteEdge.name().toStdString();

	// Hidden or without a mesh: nothing drawn, and the mesh is not read.
	glMesh.setRenderMode(GlMesh::RenderMode3d::Surface);
	glMesh.setVisible(false);
	EXPECT_TRUE(isBackground(pixelAt(*view, centroid))) << pixelAt(*view, centroid).name().toStdString();
	glMesh.setVisible(true);
	// Detached before the mesh is destroyed; the reverse order would leave the object with a
	// dangling pointer while the view draws.
	glMesh.setMesh(nullptr);
	mesh.reset();
	EXPECT_TRUE(isBackground(pixelAt(*view, centroid))) << pixelAt(*view, centroid).name().toStdString();
	EXPECT_TRUE(view->volumeView().removeObject(&glMesh));
}

TEST(GlMeshGui, SmoothShadingFollowsTheVertexNormals)
{
	Quellmar::Test::guiApp();
	auto view = frontView();
	auto mesh = triangle();
	GlMesh glMesh;
	glMesh.setMesh(mesh.get());
	glMesh.setColor(Eigen::Vector3d(1.0, 1.0, 1.0));
	view->addObject(&glMesh);
	const Eigen::Vector3d centroid(20, 20, 0);
	// With lighting on, the second flag set to false asks for smooth shading, which needs vertex
	// normals; until there are any, the plane of the triangle is used.
	glMesh.setLighting(true, false);
	const QColor byPlane = pixelAt(*view, centroid);   // no normals yet: by the plane
	for (int i = 0; i < 3; ++i)
		mesh->setVertexNormal(i, Eigen::Vector3d(0.3, 0.5, -1.0).normalized());
	ASSERT_TRUE(mesh->hasVertexNormals());
	const QColor byNormals = pixelAt(*view, centroid);
	EXPECT_GT(byNormals.value(), byPlane.value() + 20) << byPlane.name().toStdString() << " " << byNormals.name().toStdString();
	glMesh.setLighting(true, true);
	// With the second flag true the vertex normals are ignored, and the result equals the earlier
	// one exactly.
	EXPECT_EQ(pixelAt(*view, centroid), byPlane);
	view->removeObject(&glMesh);
}

TEST(GlMeshGui, SliceViewsDrawNothingForIt)
{
	Quellmar::Test::guiApp();
	ImageView2D view;
	view.resize(200, 200);
	auto mesh = triangle();
	GlMesh glMesh;
	glMesh.setMesh(mesh.get());
	auto cloud = std::make_unique<PointCloud>();
	cloud->addPoint(Eigen::Vector3d::Zero());
	GlPointCloud glCloud(cloud.get(), true);
	// Taken before the objects are added, so the full comparison below would reveal a single
	// changed pixel.
	const QImage before = view.grab().toImage();
	view.addObject(&glMesh);
	view.addObject(&glCloud);
	EXPECT_EQ(view.grab().toImage(), before);
	view.removeObject(&glMesh);
	view.removeObject(&glCloud);
}

TEST(GlPointCloudGui, DrawsDotsInTheCloudsOrItsOwnColorAtItsPointSize)
{
	Quellmar::Test::guiApp();
	auto view = frontView();
	auto cloud = std::make_unique<PointCloud>(0, 0, "dots");
	cloud->addPoint(Eigen::Vector3d(0, 0, 0));
	cloud->addPoint(Eigen::Vector3d(50, 50, 0));
	GlPointCloud glCloud(nullptr, false);
	EXPECT_EQ(glCloud.pointCloud(), nullptr);
	EXPECT_EQ(glCloud.materialMode(), GlPointCloud::PointColors);
	view->volumeView().addObject(&glCloud);
	const Eigen::Vector3d p(50, 50, 0);
	EXPECT_TRUE(isBackground(pixelAt(*view, p)));

	glCloud.setPointCloud(cloud.get());
	EXPECT_NEAR(glCloud.bounds().upper().y(), 50.0, 1e-9);
	// The mode is still PointColors, but the cloud has no colours yet, so the object's own colour
	// is used.
	glCloud.setColor(Eigen::Vector3d(0.0, 1.0, 0.0));
	glCloud.setPointSize(9.0f);
	EXPECT_TRUE(near(pixelAt(*view, p), 0, 255, 0)) << pixelAt(*view, p).name().toStdString();

	// Per-point colours in material mode 0, the object's colour in mode 1.
	cloud->setColors({Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 0, 0)});
	EXPECT_TRUE(near(pixelAt(*view, p), 255, 0, 0));
	glCloud.setMaterialMode(1);
	EXPECT_TRUE(near(pixelAt(*view, p), 0, 255, 0));
	// An unknown mode is ignored and mode 1 stays in force.
	glCloud.setMaterialMode(5);
	EXPECT_EQ(glCloud.materialMode(), 1);
	glCloud.setMaterialMode(0);

	// The point size is the dot's diameter in pixels.
	const QPointF centre = view->project(p);
	const QImage big = view->grab().toImage();
	// A diameter of 9 reaches 4.5 pixels from the centre, so an offset of 3 lies inside the dot.
	// The wider tolerance allows for a softened rim.
	EXPECT_TRUE(near(big.pixelColor((centre + QPointF(3, 0)).toPoint()), 255, 0, 0, 40));
	glCloud.setPointSize(1.0f);
	const QImage small = view->grab().toImage();
	// A diameter of 1 reaches half a pixel, so an offset of 4 must show the background.
	EXPECT_TRUE(isBackground(small.pixelColor((centre + QPointF(4, 0)).toPoint())));
	// An unusable size must not make drawing throw; what is drawn is left open.
	glCloud.setPointSize(std::nanf(""));
	EXPECT_NO_THROW(view->grab());

	glCloud.setVisible(false);
	// Restores a size known to be visible, so the background seen next is due to hiding and not to
	// the NaN size.
	glCloud.setPointSize(9.0f);
	EXPECT_TRUE(isBackground(pixelAt(*view, p))) << pixelAt(*view, p).name().toStdString();
	glCloud.setVisible(true);
	// The cloud is detached first and destroyed second, as the object holds a plain pointer to it.
	glCloud.setPointCloud(nullptr);
	cloud.reset();
	EXPECT_TRUE(isBackground(pixelAt(*view, p))) << pixelAt(*view, p).name().toStdString();
	EXPECT_TRUE(glCloud.bounds().isEmpty());
	view->volumeView().removeObject(&glCloud);
}
