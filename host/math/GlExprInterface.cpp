/*
 * Holds the default tree walks and text helpers of the GL faces. Sampler settings descend through
 * `children()`, while a naming pass carries one pair of maps from face to face, so equal keys
 * share a name. Widening to a `vec4` uses the names as they stand, so a pass must have run before.
 */
#include "host/math/GlExprInterface.h"

#include "host/math/DeviceStrategyWrapperGl.h"
#include "host/math/ExprInterface.h"
#include "host/math/UnaryOpGl.h"

#include <cctype>
#include <typeinfo>

namespace Quellmar::ImageMath::internal
{
	GlExprInterface::~GlExprInterface() = default;

	bool GlExprInterface::setMagFilter(MagFilter filter)
	{
		// The child's call stands left of `||`, so a change already seen does not short-circuit
		// the remaining children.
		bool changed = false;
		for (GlExprInterface* child : children())
			changed = child->setMagFilter(filter) || changed;
		return changed;
	}

	bool GlExprInterface::setWrap(Wrap wrap)
	{
		bool changed = false;
		for (GlExprInterface* child : children())
			changed = child->setWrap(wrap) || changed;
		return changed;
	}

	const ExprInterface& GlExprInterface::exprInterface() const
	{
		// Both faces are bases of one node object; every node has exactly one of each.
		return dynamic_cast<const ExprInterface&>(*this);
	}

	ExprInterface& GlExprInterface::exprInterface() { return dynamic_cast<ExprInterface&>(*this); }

	int claimName(const TaggingIndex& key, std::type_index family, std::string& name, TagMap& tags, CounterMap& counters)
	{
		const auto found = tags.find(key);
		if (found != tags.end())
		{
			name = *static_cast<const std::string*>(found->second);
			return -1;
		}
		// Stores the address, not a copy: the caller completes its name after this returns, and
		// later claimants read the finished text. The string must therefore outlive the pass.
		tags[key] = &name;
		return counters[family]++;
	}

	void tagAndAssignNamesHelper(const GlExprInterface& face, const std::string& prefix)
	{
		TagMap tags;
		CounterMap counters;
		face.tagAndAssignNames(tags, counters, prefix);
	}

	int glslWidth(const GlExprInterface& face)
	{
		if (dynamic_cast<const UnaryOpGl*>(&face) || dynamic_cast<const DeviceStrategyWrapperGl*>(&face))
		{
			// These nodes add no components, so the width is looked up below: over a 2-channel
			// constant the result is 2.
			const std::vector<const GlExprInterface*> operands = face.children();
			return operands.empty() ? 4 : glslWidth(*operands.front());
		}
		// Constant leaves are the only faces without operands that span no image.
		if (face.children().empty())
		{
			const ExprInterface& expr = face.exprInterface();
			if (expr.numImgs() == 0)
				return expr.imgDesc().channels;
		}
		return 4;
	}

	std::string glslVec4(const GlExprInterface& face)
	{
		const std::string text = face.evalString(false);
		switch (glslWidth(face))
		{
		// GLSL copies a single scalar into all four components, whereas two or three components
		// are padded with zeros.
		case 1:
			return "vec4(" + text + ")";
		case 2:
			return "vec4(" + text + ", 0.0, 0.0)";
		case 3:
			return "vec4(" + text + ", 0.0)";
		case 4:
			return text;
		default:
			return "vec4(0.0)";
		}
	}

	std::string typeToken(const char* runtimeName)
	{
		std::string token;
		const char* p = runtimeName;
		if (*p == '*')
			++p;
		for (; *p; ++p)
			if (!std::isspace(static_cast<unsigned char>(*p)))
				token += *p;
		return token;
	}
}
