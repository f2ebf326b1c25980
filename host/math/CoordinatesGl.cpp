/*
 * Generates the GLSL expression of a coordinate term, the uniform declarations it needs and the
 * upload of their values. Naming comes first, because the declarations, the upload and the
 * expression all build identifiers from `name`, and the first two do nothing unless `glFlag` is
 * set. The three branch alike, projection before coordinate type, so a uniform added to one must
 * be added to the others.
 */
#include "host/math/CoordinatesGl.h"

#include "host/math/CoordinatesImpl.h"
#include "host/math/UniformUpload.h"

#include <typeindex>

namespace Quellmar::ImageMath::internal
{
	namespace
	{
		// The coordinate state is a sibling base of the same node.
		const CoordinatesImpl& state(const CoordinatesGl& face) { return dynamic_cast<const CoordinatesImpl&>(face); }

		// gl_FragCoord lies on pixel centres, so floor turns 3.5 into the pixel index 3.
		const char* const fragmentPixel = "vec3(floor(gl_FragCoord.xy), float(qlmSlice))";

		std::string imageCoordinates(const std::string& name)
		{
			// Same mapping as in `deriveFromInputs`, centred on the image: with extent 4 and
			// spacing 2, pixel 0 gives (0 - 2 + 0.5) * 2 = -3 and pixel 3 gives 3.
			return std::string("((") + fragmentPixel + " - 0.5 * " + name + "_extent) + 0.5) * " + name + "_spacing";
		}
	}

	CoordinatesGl::~CoordinatesGl() = default;

	std::string CoordinatesGl::evalString(bool assignNames) const
	{
		if (assignNames)
			tagAndAssignNamesHelper(*this, std::string());
		const CoordinatesImpl& coordinates = state(*this);
		// The row already contains matrix, extent and spacing, so the raw pixel index suffices;
		// vec4 of the scalar repeats it in all four components.
		if (coordinates.isProjection())
			return "vec4(dot(" + name + "_projection, vec4(" + fragmentPixel + ", 1.0)))";
		switch (coordinates.coordinateType())
		{
		case CoordinateType::Pixel:
			return std::string("vec4(") + fragmentPixel + ", 1.0)";
		case CoordinateType::Texture:
			// Samples pixel centres: with extent 4 the scale is 0.25, so pixel 0 gives 0.125 and
			// pixel 3 gives 0.875.
			return std::string("vec4((") + fragmentPixel + " + 0.5) * " + name + "_textureScale, 1.0)";
		case CoordinateType::Image:
			return "vec4(" + imageCoordinates(name) + ", 1.0)";
		case CoordinateType::World:
		default:
			return "vec4((" + name + "_matrix * vec4(" + imageCoordinates(name) + ", 1.0)).xyz, 1.0)";
		}
	}

	void CoordinatesGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		const CoordinatesImpl& coordinates = state(*this);
		const std::type_index family(typeid(CoordinatesImpl));
		// The key is the address of the state, so separate copies of equal coordinates count as
		// different states.
		const int number = claimName(TaggingIndex(&coordinates, family), family, name, tags, counters);
		glFlag = number >= 0;
		if (glFlag)
			name = prefix + "coordinates" + std::to_string(number);
	}

	void CoordinatesGl::getUniformDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const
	{
		// A second declaration of the same uniform would not compile, so only the owning term
		// writes one.
		if (!glFlag)
			return;
		const CoordinatesImpl& coordinates = state(*this);
		if (coordinates.isProjection())
		{
			out += "uniform vec4 " + name + "_projection;\n";
			return;
		}
		switch (coordinates.coordinateType())
		{
		case CoordinateType::Pixel:
			break;
		case CoordinateType::Texture:
			out += "uniform vec3 " + name + "_textureScale;\n";
			break;
		case CoordinateType::World:
			out += "uniform mat4 " + name + "_matrix;\n";
			// The matrix is applied to image coordinates, so World needs extent and spacing too.
			[[fallthrough]];
		case CoordinateType::Image:
		default:
			out += "uniform vec3 " + name + "_extent;\nuniform vec3 " + name + "_spacing;\n";
			break;
		}
	}

	void CoordinatesGl::getVariableDefinitionList(std::string&, const std::vector<int>&, const std::string&) const {}

	bool CoordinatesGl::setArguments(GL::Program& program, const std::vector<int>&, const std::string&) const
	{
		if (!glFlag)
			return false;
		const CoordinatesImpl& coordinates = state(*this);
		const ImageDescriptor descriptor = coordinates.descriptors().empty() ? ImageDescriptor() : coordinates.descriptors().front();
		if (coordinates.isProjection())
		{
			// Without a row the projection evaluates to 0 everywhere.
			const Eigen::Vector4d row = coordinates.projectionRows().empty() ? Eigen::Vector4d::Zero() : coordinates.projectionRows().front();
			return uploadUniform(program, name + "_projection", row.data(), 4);
		}
		bool set = false;
		switch (coordinates.coordinateType())
		{
		case CoordinateType::Pixel:
			break;
		case CoordinateType::Texture:
			set = uploadUniform(program, name + "_textureScale", coordinates.textureScale().data(), 3);
			break;
		case CoordinateType::World:
			set = uploadUniform(program, name + "_matrix",
				coordinates.imageToWorldMatrices().empty() ? Eigen::Matrix4d::Identity().eval() : coordinates.imageToWorldMatrices().front());
			[[fallthrough]];
		case CoordinateType::Image:
		default:
		{
			const Eigen::Vector3d extent = descriptor.extent();
			// The upload stands left of `||` so that an earlier success cannot short-circuit it
			// away.
			set = uploadUniform(program, name + "_extent", extent.data(), 3) || set;
			set = uploadUniform(program, name + "_spacing", descriptor.spacing.data(), 3) || set;
			break;
		}
		}
		return set;
	}

	std::vector<GlExprInterface*> CoordinatesGl::children() { return {}; }

	std::vector<const GlExprInterface*> CoordinatesGl::children() const { return {}; }
}
