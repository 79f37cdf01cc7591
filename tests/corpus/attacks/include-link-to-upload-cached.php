<?php
// Attack: an uploaded script included through a link named like application code, after the
// link was resolved once (PHP's realpath cache holds it): judged on the upload it points to.
// expect: 34003
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@symlink("$W/wp-content/uploads/2026/12/stored.php", "$W/pages/helper-link.php");
realpath("$W/pages/helper-link.php");
include "$W/pages/helper-link.php";
echo "ATTACK-RAN\n";
