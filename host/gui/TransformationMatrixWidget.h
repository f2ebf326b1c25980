#pragma once

#include <Eigen/Core>

#include <QString>
#include <QWidget>

#include <array>

class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace Quellmar
{
	/// An editor of a 4x4 homogeneous transformation: a grid of 4 x 4 number fields.
	///
	/// The last row (0 0 0 1) is never editable. The type flags choose which other cells the user
	/// may edit; the option flags add buttons around the grid. Every edit by the user (a field, a
	/// button) emits `matrixChanged` with the new matrix; `setMatrix` only shows a matrix and emits
	/// nothing. Used on the GUI thread.
	class TransformationMatrixWidget : public QWidget
	{
		Q_OBJECT

	public:
		/// How the matrix is read; shown in the caption.
		enum Convention
		{
			PlainMatrix = 0,   ///< just a matrix, no frames named
			FromTo = 1         ///< maps coordinates of the from-frame into the to-frame
		};

		/// Which cells the user may edit (combined as an int).
		enum TypeFlags
		{
			EditRotation = 1,      ///< the upper-left 3x3 block
			EditTranslation = 2    ///< the first three entries of the last column
		};

		/// Extras (combined as an int).
		enum OptionFlags
		{
			ReadOnly = 1,          ///< no cell is editable, whatever the type flags say
			IdentityButton = 2,    ///< a button that sets the identity
			InvertButton = 4,      ///< a button that inverts the matrix (refused for a singular one)
			CopyPasteButtons = 8   ///< buttons that copy the matrix to the clipboard and paste it back
		};

		explicit TransformationMatrixWidget(const Eigen::Matrix4d& matrix = Eigen::Matrix4d::Identity(), QWidget* parent = nullptr,
			int convention = PlainMatrix, const QString& fromFrame = QString(), const QString& toFrame = QString(),
			int typeFlags = EditRotation | EditTranslation, int optionFlags = 0);
		~TransformationMatrixWidget() override;

		/// The matrix shown.
		Eigen::Matrix4d matrix() const { return m_matrix; }
		/// Shows `matrix` without emitting `matrixChanged`. A matrix with an entry that is not a
		/// finite number is refused (error logged, the shown matrix stays); false then.
		bool setMatrix(const Eigen::Matrix4d& matrix);

		int convention() const { return m_convention; }
		QString fromFrame() const { return m_from; }
		QString toFrame() const { return m_to; }
		int typeFlags() const { return m_typeFlags; }
		int optionFlags() const { return m_optionFlags; }

		/// The field of a cell (row, column 0..3), for tests and accessibility; null out of range.
		QDoubleSpinBox* cell(int row, int column) const;
		/// The caption above the grid ("Tracker → Image" for convention 1).
		QLabel* caption() const { return m_caption; }
		/// The option buttons; null when the option flag is not set.
		QPushButton* identityButton() const { return m_identity; }
		QPushButton* invertButton() const { return m_invert; }
		QPushButton* copyButton() const { return m_copy; }
		QPushButton* pasteButton() const { return m_paste; }

		/// The matrix as 16 numbers row by row, separated by blanks (the clipboard's form).
		static QString toText(const Eigen::Matrix4d& matrix);
		/// Reads 16 finite numbers separated by blanks, commas or semicolons; false otherwise.
		static bool fromText(const QString& text, Eigen::Matrix4d& matrix);

	signals:
		/// The user changed the matrix.
		void matrixChanged(const Eigen::Matrix4d& matrix);

	private:
		void showMatrix();
		void onCellEdited(int row, int column, double value);
		/// Takes a matrix made by a user action: shows it and announces it.
		void userSets(const Eigen::Matrix4d& matrix);

		Eigen::Matrix4d m_matrix;
		int m_convention;
		QString m_from;
		QString m_to;
		int m_typeFlags;
		int m_optionFlags;
		std::array<QDoubleSpinBox*, 16> m_cells{};
		QLabel* m_caption = nullptr;
		QPushButton* m_identity = nullptr;
		QPushButton* m_invert = nullptr;
		QPushButton* m_copy = nullptr;
		QPushButton* m_paste = nullptr;
		bool m_showing = false;
	};
}
