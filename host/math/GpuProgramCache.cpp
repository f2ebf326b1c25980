#include "host/math/GpuEvaluatorDetail.h"

#include "host/core/Log.h"
#include "host/gl/GlApi.h"
#include "host/gl/Program.h"
#include "host/math/GpuEvaluator.h"

#include <atomic>
#include <cctype>

// The programs the GPU evaluator keeps, and the plans by which a tree's uniforms are uploaded.
namespace Quellmar::ImageMath::GpuEvaluation
{
	namespace
	{
		const char* const kProgramCacheCategory = "ImageMath";

		std::atomic<int> g_compiledPrograms{0};

		/// One triangle covering the viewport.
		const char* const fullViewportVertexShader =
			"#version 450 core\n"
			"void main()\n"
			"{\n"
			"\tvec2 corner = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);\n"
			"\tgl_Position = vec4(corner, 0.0, 1.0);\n"
			"}\n";

		/// Makes the plan of a program: looks up each uniform's location, and sets the samplers'
		/// texture units (fixed by the leaves' names, so by the structure).
		class PlanBuilder
		{
		public:
			PlanBuilder(GLuint program, UniformPlan& plan)
				: m_program(program)
				, m_plan(plan)
			{
			}

			void value(const std::string& name, const char* suffix, UniformPlan::Kind kind, const double*)
			{
				const std::string full = name + suffix;
				m_plan.kinds.push_back(kind);
				m_plan.locations.push_back(glGetUniformLocation(m_program, full.c_str()));
				m_plan.singleLocations.push_back(kind == UniformPlan::One ? glGetUniformLocation(m_program, ("qlmSingle_" + full).c_str()) : -1);
				m_set.insert(full);
			}

			void sampler(const std::string& name, int unit)
			{
				const GLint location = glGetUniformLocation(m_program, name.c_str());
				if (location >= 0)
					glProgramUniform1i(m_program, location, unit);
				m_set.insert(name);
			}

			/// Whether every name in `declared` was met.
			bool covers(const std::set<std::string>& declared) const
			{
				for (const std::string& name : declared)
					if (m_set.count(name) == 0)
						return false;
				return true;
			}

		private:
			GLuint m_program;
			UniformPlan& m_plan;
			std::set<std::string> m_set;
		};
	}

	/// The number at the end of a leaf's name ("image3" gives 3); -1 without one.
	int leafNumber(const std::string& name)
	{
		std::size_t start = name.size();
		while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1])))
			--start;
		if (start == name.size() || name.size() - start > 6)
			return -1;
		return std::stoi(name.substr(start));
	}

	CachedProgram ProgramCache::get(void* context, const std::string& key, const GlExprInterface& root, const std::function<ProgramSource()>& makeSource)
	{
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			for (const Entry& entry : m_entries)
				if (entry.context == context && entry.key == key)
					return entry.cached;
		}
		const ProgramSource source = makeSource();
		CachedProgram cached;
		cached.program = std::make_shared<GL::Program>();
		g_compiledPrograms.fetch_add(1);
		if (!cached.program->compile(source.vertex.empty() ? std::string(fullViewportVertexShader) : source.vertex, source.text))
		{
			QLM_LOG_DEBUG(kProgramCacheCategory, "The GPU evaluation of an image-math expression did not compile; evaluating on the CPU");
			cached.program.reset();
		}
		else
		{
			const GLuint id = cached.program->id();
			cached.slice = glGetUniformLocation(id, "qlmSlice");
			if (source.doubles)
			{
				auto plan = std::make_shared<UniformPlan>();
				PlanBuilder builder(id, *plan);
				walkUniforms(root, builder);
				plan->complete = builder.covers(source.declared);
				plan->targetShift = glGetUniformLocation(id, "qlmTargetShift");
				plan->targetScale = glGetUniformLocation(id, "qlmTargetScale");
				plan->cellTable = glGetUniformLocation(id, "qlmTable");
				cached.plan = std::move(plan);
			}
		}
		std::deque<Entry> dropped;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_entries.push_back(Entry{context, key, cached});
			while (m_entries.size() > static_cast<std::size_t>(GpuEvaluator::maxCachedPrograms))
			{
				dropped.push_back(std::move(m_entries.front()));
				m_entries.pop_front();
			}
		}
		// `dropped` deletes its programs here, outside the lock (a context is current).
		return cached;
	}

	ProgramCache& programCache()
	{
		// Never destroyed: programs may only be deleted while a context is current.
		static ProgramCache* cache = new ProgramCache();
		return *cache;
	}

	int compiledProgramCount() { return g_compiledPrograms.load(); }
}
