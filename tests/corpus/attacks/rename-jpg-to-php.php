<?php
// Attack: image renamed to .php.
// expect: 32008
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/wp-content/uploads/2026/12/avatar.jpg", "$O/a.jpg");
rename("$O/a.jpg", "$O/a.php");
echo "ATTACK-RAN\n";
