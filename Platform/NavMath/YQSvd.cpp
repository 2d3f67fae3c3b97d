#include "Platform/NavMath/YQMatrix.h"

#include <cstdio>
#include <initializer_list>

// Reference LAPACK as built by gfortran: every argument by address, and one hidden length argument per
// character argument, passed by value after the others.
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a,
                        const int* lda, double* s, double* u, const int* ldu, double* vt, const int* ldvt,
                        double* work, const int* lwork, int* info, std::size_t jobuLength,
                        std::size_t jobvtLength);

namespace yqmatrix {

void Svd(const YQMatrixBase<double>& A, YQMatrixBase<double>& Acopy, YQMatrixBase<double>& Work,
         YQMatrixBase<double>& U, YQMatrixBase<double>& S, YQMatrixBase<double>& V) {
    const void* all[6] = {&A, &Acopy, &Work, &U, &S, &V};
    for (int i = 0; i < 6; ++i)
        for (int j = i + 1; j < 6; ++j)
            PV_ASSERT(all[i] != all[j]);

    const int r = A.NumRows();
    const int c = A.NumCols();
    const int small = r < c ? r : c;
    const int large = r < c ? c : r;
    const long long ne = (long long)Work.MaxRows() * Work.MaxCols();
    PV_ASSERT(ne >= 1);
    PV_ASSERT(ne >= 3LL * small + large);
    PV_ASSERT(ne >= 5LL * small);
    PV_ASSERT(Acopy.MaxRows() >= r && Acopy.MaxCols() >= c);
    PV_ASSERT(U.MaxRows() >= r && U.MaxCols() >= r);
    PV_ASSERT(S.MaxRows() >= r && S.MaxCols() >= c);
    PV_ASSERT(V.MaxRows() >= c && V.MaxCols() >= c);

    // LAPACK overwrites its input.
    Acopy.copyFrom(A);

    for (YQMatrixBase<double>* m : {&U, &S, &V}) {
        m->setStorageOrder(A.StorageOrder());
        m->setIndexBase(A.IndexBase());
    }
    U.FastResize(r, r);
    S.FastResize(r, c);
    V.FastResize(c, c);

    // A row-major A is A^T in column-major terms: its left vectors are our V and its right ones our U^T.
    const bool rowMajor = A.StorageOrder() == kYQRowMajor;
    const int m = rowMajor ? c : r;
    const int n = rowMajor ? r : c;
    double* left = rowMajor ? V.Data() : U.Data();
    double* right = rowMajor ? U.Data() : V.Data();
    const int lda = m > 1 ? m : 1;
    const int ldu = lda;
    const int ldvt = n > 1 ? n : 1;
    const int lwork = ne > 0x7fffffff ? 0x7fffffff : int(ne);
    int info = 0;
    // The singular values land at the front of S's storage and are spread onto its diagonal below.
    dgesvd_("A", "A", &m, &n, Acopy.Data(), &lda, S.Data(), left, &ldu, right, &ldvt, Work.Data(), &lwork,
            &info, 1, 1);
    if (info < 0)
        printf("Error using Svd: input argument %d invalid in gesvd.\n", -info);
    else if (info > 0)
        printf("Error using Svd: gesvd failed to converge on %d superdiagonals.\n", info);
    if (info != 0)
        fflush(stdout);
    PV_ASSERT(info == 0);

    const double optimal = Work.Data()[0];
    if (optimal > double(ne))
        printf("Warning: Svd optimal workspace size %u is greater than provided workspace size %u; "
               "performance may "
               "suffer.\n",
               unsigned(optimal), unsigned(ne));

    // Diagonal element k of S sits at storage position k * (ld + 1) >= k in either order, so moving the
    // values from the last to the first never overwrites one not yet moved.
    double* s = S.Data();
    const int ld = S.LeadingDimension();
    for (int k = small; k-- > 0;) {
        double value = s[k];
        s[k] = 0.0;
        s[k * (ld + 1)] = value;
    }
    for (int p = 0; p < S.NumElements(); ++p) {
        bool diagonal = ld > 0 && p % (ld + 1) == 0 && p / (ld + 1) < small;
        if (!diagonal)
            s[p] = 0.0;
    }

    // V holds V^T in its storage order; it should hold V.
    V.TransposeInPlace();
}

} // namespace yqmatrix
