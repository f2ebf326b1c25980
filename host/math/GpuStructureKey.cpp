#include "host/math/GpuShaderAssemblyDetail.h"

#include "host/math/Array.h"
#include "host/math/ArrayGl.h"
#include "host/math/ChannelReductionBase.h"
#include "host/math/CoordinatesGl.h"
#include "host/math/ImageLeafGl.h"
#include "host/math/UnaryOpBase.h"

#include <algorithm>
#include <cstddef>
#include <typeinfo>

// The key of everything a tree's shader text is made of (`GpuShaderAssembly::structureKey`).
namespace Quellmar::ImageMath::GpuShaderAssembly
{
	using namespace detail;

	namespace
	{
		void appendName(std::string& key, const std::string& name)
		{
			key += name;
			key += '|';
		}

		template <class T>
		void appendBytes(std::string& key, const T& value)
		{
			key.append(reinterpret_cast<const char*>(&value), sizeof(T));
		}

		/// The type of an operator, by the address of its name (one per type in a library; a
		/// second address for the same type only costs a program of its own).
		void appendType(std::string& key, const std::type_info& type)
		{
			appendBytes(key, static_cast<const void*>(type.name()));
		}

		/// Appends the node's kind and what its text depends on beyond its operands', then its
		/// operands'; marks the subtrees computed in single precision (doubles only, outermost).
		/// False for a node whose kind is not known here.
		bool appendStructure(const GlExprInterface& face, bool doubles, int largestExtent, bool withinSingle, std::string& key)
		{
			using namespace internal;
			if (doubles && !withinSingle)
			{
				std::vector<const DoubleScalarGl*> scalars;
				if (isCellTest(face, largestExtent, scalars))
				{
					key += '!';
					withinSingle = true;
				}
			}
			const std::vector<const GlExprInterface*> operands = face.children();
			switch (kindOf(face))
			{
			case NodeKind::DoubleScalar:
			{
				const auto& scalar = static_cast<const DoubleScalarGl&>(face);
				key += scalar.ownsUniform ? 'S' : 's';
				appendName(key, scalar.name);
				break;
			}
			case NodeKind::DoubleVector3:
			{
				const auto& three = static_cast<const DoubleVec3Gl&>(face);
				key += three.ownsUniform ? 'V' : 'v';
				appendName(key, three.name);
				break;
			}
			case NodeKind::DoubleVector4:
			{
				const auto& four = static_cast<const DoubleVec4Gl&>(face);
				key += four.ownsUniform ? 'W' : 'w';
				appendName(key, four.name);
				break;
			}
			case NodeKind::SharedImageLeaf:
			{
				const auto& leaf = static_cast<const ArrayGl<SharedImageArray>&>(face);
				const auto& node = static_cast<const SharedImageArray&>(leaf);
				const ImageDescriptor descriptor = node.imgDesc();
				key += leaf.glFlag ? 'I' : 'i';
				appendName(key, leaf.name);
				appendBytes(key, descriptor.pixelType);
				key += descriptor.slices > 1 ? '3' : '2';
				key += ImageLeafGl::mapsStoredValues(descriptor, node.ignoreShiftAndScale) ? 'm' : '-';
				key += static_cast<char>('0' + glslWidth(face));
				break;
			}
			case NodeKind::Coordinates:
			{
				const auto& coordinates = static_cast<const CoordinatesGl&>(face);
				const auto& state = dynamic_cast<const CoordinatesImpl&>(face);
				key += coordinates.glFlag ? 'C' : 'c';
				appendName(key, coordinates.name);
				key += state.isProjection() ? 'p' : '-';
				appendBytes(key, static_cast<int>(state.coordinateType()));
				key += static_cast<char>('0' + glslWidth(face));
				break;
			}
			case NodeKind::Binary:
				key += 'b';
				appendType(key, typeid(dynamic_cast<const BinaryOpBase&>(face).op()));
				break;
			case NodeKind::Unary:
				key += 'u';
				appendType(key, typeid(dynamic_cast<const UnaryOpBase&>(face).op()));
				break;
			case NodeKind::Cast:
				key += 'k';
				appendBytes(key, static_cast<int>(static_cast<const CastWrapperGl&>(face).castCode));
				break;
			case NodeKind::Select:
				key += '?';
				break;
			case NodeKind::Reduction:
			{
				const auto& reduction = dynamic_cast<const ChannelReductionBase&>(face);
				key += 'r';
				appendType(key, typeid(reduction.op()));
				const int channels = reduction.operand().exprInterface().imgDesc().channels;
				appendBytes(key, std::clamp(channels, 1, 4));
				break;
			}
			case NodeKind::Swizzle:
			{
				// The first four indices make the text (beyond 3: masked to 0).
				key += 'x';
				const std::vector<unsigned long>& indices = dynamic_cast<const ChannelSwizzleViewBase&>(face).channelIndices;
				key += static_cast<char>('0' + std::min<std::size_t>(indices.size(), 4));
				for (std::size_t c = 0; c < indices.size() && c < 4; ++c)
					key += static_cast<char>('0' + std::min<unsigned long>(indices[c], 4));
				break;
			}
			case NodeKind::DeviceStrategy:
				key += 'd';
				break;
			case NodeKind::Other:
			default:
				return false;
			}
			// The widths of the texts follow from the kinds (a constant's from its type, the
			// leaves' over images above) and the operands.
			key += '(';
			for (const GlExprInterface* operand : operands)
				if (!operand || !appendStructure(*operand, doubles, largestExtent, withinSingle, key))
					return false;
			key += ')';
			return true;
		}
	}

	bool structureKey(const internal::GlExprInterface& root, int targetPixelType, bool ignoreShiftAndScale, bool doubles, const TargetFacts& target,
		std::string& key)
	{
		Output output;
		if (!outputFor(targetPixelType, output))
			return false;
		key.clear();
		appendBytes(key, targetPixelType);
		key += ignoreShiftAndScale ? 'n' : 'm';
		key += doubles ? 'D' : 'F';
		if (doubles && output.store.find("qlmWrap") != std::string::npos)
			key += storesSmallValues(root, target, ignoreShiftAndScale) ? 'w' : 'W';
		if (doubles && cellTable(root, targetPixelType, ignoreShiftAndScale, target))
			key += target.channels == 1 ? 'T' : 'U';
		if (!appendStructure(root, doubles, target.largestExtent, false, key))
			return false;
		for (const auto& [name, read] : sharedConstants(root))
		{
			appendName(key, *name);
			appendName(key, *read);
		}
		return true;
	}
}
