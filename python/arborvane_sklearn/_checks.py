"""scikit-learn's estimator checks that the estimators cannot pass, with the reason."""


def expected_failed_checks(estimator):
    """{check name: reason} for scikit-learn's ``parametrize_with_checks`` and
    ``check_estimator``; the estimators pass every other check."""
    return {}
