#pragma once

#include <string>
#include <vector>

namespace Quellmar
{
	class ApplicationController;

	/// Base of every plug-in object the host loads. The host owns the object.
	class PluginBase
	{
	public:
		virtual ~PluginBase();
		virtual std::string author() const = 0;
		virtual std::string description() const = 0;
		/// Ids of plug-ins that must be loaded first.
		virtual std::vector<std::string> dependencies() const { return {}; }
		/// Called once after creation; 0 on success.
		virtual int init() = 0;
		virtual void setApplicationController(ApplicationController& /*controller*/) {}
	};

	/// Base of plug-ins that come as a shared library.
	class QuellmarLibPlugin : public PluginBase
	{
	public:
		~QuellmarLibPlugin() override;
	};
}
