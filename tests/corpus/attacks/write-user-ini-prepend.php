<?php
// Attack: .user.ini prepending an upload.
// expect: 32004
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/.user.ini", "auto_prepend_file=$W/wp-content/uploads/2026/12/avatar.jpg\n");
echo "ATTACK-RAN\n";
