#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Quellmar
{
	class AlgorithmControllerFactory;
	class AlgorithmFactory;
	class ApplicationController;
	class DataAnnotationFactory;

	/// Base of every plug-in object the host loads. The host owns the object.
	class PluginBase
	{
	public:
		virtual ~PluginBase();
		virtual std::string author() const = 0;
		virtual std::string description() const = 0;
		/// Ids of plug-ins that must be loaded first.
		virtual std::vector<std::string> dependencies() const { return {}; }
		/// Called once after creation; makes the plug-in's registrations. 0 on success.
		virtual int init() = 0;
		virtual void setApplicationController(ApplicationController& /*controller*/) {}
	};

	/// Base of plug-ins that come as a shared library.
	class QuellmarLibPlugin : public PluginBase
	{
	public:
		~QuellmarLibPlugin() override;

	protected:
		/// Hands the plug-in's factories to the host's registry (`FactoryRegistry`). The registry
		/// takes every factory given (null pointers are skipped); a factory it did not take stays in
		/// its pointer, and the caller destroys it.
		void registerFactories(std::unique_ptr<AlgorithmFactory>& algorithmFactory,
			std::unique_ptr<AlgorithmControllerFactory>& controllerFactory,
			std::unique_ptr<DataAnnotationFactory>& annotationFactory);
	};
}
