// docs/architecture.md lists, per row of EndedInItsOwnCallbackNet, what a start made while the
// callback that ended the owner is held open does ("Started again while the ending callback
// runs"), and quotes the refusals: checked here against the outcomes and refusals the table
// states, which the table's own test asserts against what the owners do and log.

#include "OwnCallbackEnding.h"

#include "support/TestPaths.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace own_callback_docs
{
	using namespace Quellmar::Test;

	/// The section's paragraph title; the section runs from it to the end of the list that follows
	/// its prose.
	const char* const kSectionTitle = "**Started again while the ending callback runs.**";

	/// What the section says: the rows under each outcome ("- started", "- refused", "- either"
	/// bullets, whose "rows: A, B" groups name the rows), and the texts it quotes.
	struct DocumentedOutcomes
	{
		bool found = false;
		std::map<std::string, std::vector<std::string>> rowsOf;
		std::set<std::string> quoted;
	};

	const char* outcomeWord(RestartOutcome outcome)
	{
		switch (outcome)
		{
		case RestartOutcome::Started: return "started";
		case RestartOutcome::Refused: return "refused";
		case RestartOutcome::Either: return "either";
		case RestartOutcome::Unstated: break;
		}
		return "unstated";
	}

	/// The section under `title`, its bullets read by the words of `outcomes` (a regular expression
	/// of alternatives, such as "started|refused|either").
	DocumentedOutcomes readSection(const std::string& path, const std::string& title = kSectionTitle,
								   const std::string& outcomes = "started|refused|either")
	{
		DocumentedOutcomes documented;
		std::ifstream file(path);
		std::string line;
		std::string text;
		std::vector<std::string> bullets;
		bool inList = false;
		while (std::getline(file, line))
		{
			if (!documented.found)
			{
				documented.found = line.rfind(title, 0) == 0;
				if (documented.found)
					text = line + "\n";
				continue;
			}
			const bool bullet = line.rfind("- ", 0) == 0;
			const bool continuation = line.rfind("  ", 0) == 0 && !bullets.empty();
			if (inList && !bullet && !continuation)
				break;
			inList = inList || bullet;
			text += line + "\n";
			if (bullet)
				bullets.push_back(line.substr(2));
			else if (continuation)
				bullets.back() += " " + line.substr(2);
		}
		const std::regex quote("\"([^\"]+)\"");
		for (std::sregex_iterator it(text.begin(), text.end(), quote), end; it != end; ++it)
		{
			std::string quoted = (*it)[1].str();
			// A quotation broken over lines reads as one line.
			quoted = std::regex_replace(quoted, std::regex("\\s*\\n\\s*"), " ");
			documented.quoted.insert(quoted);
		}
		const std::regex outcome("^(" + outcomes + ")\\b");
		const std::regex group("rows: ([A-Za-z0-9, ]+)");
		for (const std::string& item : bullets)
		{
			std::smatch word;
			if (!std::regex_search(item, word, outcome))
				continue;
			std::vector<std::string>& rows = documented.rowsOf[word[1].str()];
			for (std::sregex_iterator it(item.begin(), item.end(), group), end; it != end; ++it)
			{
				std::stringstream names((*it)[1].str());
				std::string name;
				while (std::getline(names, name, ','))
				{
					name.erase(0, name.find_first_not_of(' '));
					name.erase(name.find_last_not_of(' ') + 1);
					if (!name.empty())
						rows.push_back(name);
				}
			}
		}
		return documented;
	}
}

namespace Quellmar::Test
{
	// Every row started again while its ending callback runs states its outcome (with the refusal
	// it logs where it may be refused, and why where timing decides); the section lists each such
	// row once, under that outcome, and no other; and the refusals it quotes are those the rows
	// name, no more and no fewer.
	TEST(EndedInItsOwnCallbackNetDocs, TheSectionListsEachRowUnderItsStatedOutcomeAndQuotesTheRefusals)
	{
		using namespace own_callback_docs;
		const TableRegistry& registry = tableRegistry();
		for (const std::string& problem : registry.problems)
			ADD_FAILURE() << problem;
		ASSERT_FALSE(registry.rows.empty()) << "the table's rows are registered by their instantiations";

		std::map<std::string, std::string> stated;
		std::set<std::string> refusals;
		for (const CallbackOwnerCase& row : registry.rows)
		{
			if (!(row.ways & StartedAgainWhileItsCallbackRuns))
				continue;
			EXPECT_NE(row.restart, RestartOutcome::Unstated) << row.name << " states what a start while its ending callback runs does";
			if (row.restart == RestartOutcome::Refused || row.restart == RestartOutcome::Either)
			{
				EXPECT_FALSE(row.refusal.empty()) << row.name << " names the refusal it logs";
				refusals.insert(row.refusal);
			}
			if (row.restart == RestartOutcome::Either)
			{
				EXPECT_FALSE(row.why.empty()) << row.name << " says why timing decides";
			}
			stated[row.name] = outcomeWord(row.restart);
		}

		const DocumentedOutcomes documented = readSection(sourceDir() + "/docs/architecture.md");
		ASSERT_TRUE(documented.found) << "docs/architecture.md has the paragraph " << kSectionTitle;
		std::map<std::string, std::string> listed;
		for (const auto& [outcome, rows] : documented.rowsOf)
			for (const std::string& row : rows)
			{
				EXPECT_TRUE(listed.emplace(row, outcome).second) << row << " is listed twice";
				if (!stated.count(row))
					ADD_FAILURE() << row << " is listed as " << outcome << " but is no row started again while its ending callback runs";
			}
		for (const auto& [row, outcome] : stated)
		{
			const auto it = listed.find(row);
			if (it == listed.end())
				ADD_FAILURE() << row << " (" << outcome << ") is not listed";
			else
				EXPECT_EQ(it->second, outcome) << row << " is listed under another outcome than the table states";
		}
		EXPECT_EQ(documented.quoted, refusals) << "the section quotes the refusals that the rows name";
	}
}

namespace Quellmar::Test
{
	// The rows ended beside an end from another thread: the section lists, under each of its
	// ways, exactly the rows that the table ends that way.
	TEST(EndedInItsOwnCallbackNetDocs, TheSectionListsTheRowsEndedBesideAnEndFromAnotherThread)
	{
		using namespace own_callback_docs;
		const TableRegistry& registry = tableRegistry();
		ASSERT_FALSE(registry.rows.empty()) << "the table's rows are registered by their instantiations";
		const char* const title = "**Ended beside an end from another thread.**";
		const DocumentedOutcomes documented = readSection(sourceDir() + "/docs/architecture.md", title, "destroyed|ended|held");
		ASSERT_TRUE(documented.found) << "docs/architecture.md has the paragraph " << title;
		for (const auto& [word, way] : {std::pair<std::string, unsigned>{"destroyed", DestroyedThereWhileEndedFromOutside},
										std::pair<std::string, unsigned>{"ended", EndedByItselfWhileEndedFromOutside},
										std::pair<std::string, unsigned>{"held", EndedAndStartedBesideItsLastRecord}})
		{
			std::set<std::string> table;
			for (const CallbackOwnerCase& row : registry.rows)
				if (row.ways & way)
					table.insert(row.name);
			const auto it = documented.rowsOf.find(word);
			const std::set<std::string> listed = it == documented.rowsOf.end() ? std::set<std::string>() : std::set<std::string>(it->second.begin(), it->second.end());
			EXPECT_EQ(listed, table) << "the rows listed under \"" << word << "\" are those the table ends that way";
		}
	}
}
